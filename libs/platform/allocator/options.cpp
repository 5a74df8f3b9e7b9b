// The allocator's settings, compiled into every program that links mimalloc
// (veltrani_allocator, defined beside it); libraries never see it.
//
// mimalloc gives freed pages back to the system 25 ms after they fell
// empty, and whole segments after 500 ms. A tutoring turn frees what it
// built (the transcript as engine messages, its frames, the saves' text)
// and the next turn, a moment later, builds as much again, so each turn
// took its pages back through page faults and TLB flushes: a quarter of a
// long session's turn. Five seconds keeps them through a burst of turns
// and still returns them to a server that has gone idle. The environment
// (MIMALLOC_RESET_DELAY, MIMALLOC_SEGMENT_DECOMMIT_DELAY) still decides
// when set.
#include <mimalloc.h>

namespace {

constexpr long kReturnAfterMs = 5000;

[[gnu::constructor]] void keep_freed_pages_a_while() {
  mi_option_set_default(mi_option_decommit_delay, kReturnAfterMs);
  mi_option_set_default(mi_option_segment_decommit_delay, kReturnAfterMs);
}

}  // namespace
