/*
 * Keeps the first installed sink in an atomic pointer; the exchange succeeds only while that is
 * still null.
 */
#include "logging/sink.h"

#include <atomic>

namespace veltrani::logging {
namespace {
std::atomic<Sink*> the_sink{nullptr};
}

Sink* installed_sink() { return the_sink.load(std::memory_order_acquire); }

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  return the_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

}  // namespace veltrani::logging
