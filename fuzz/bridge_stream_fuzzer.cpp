// The Claude Code program's output lines as the bridge reads them: the
// control-line reader first, then the stream-JSON line parser. Properties:
// a line is a control line or a stream item, never both kinds of refusal
// disagreeing with the JSON reader; parse_line refuses exactly what is not
// one JSON value; a line without a quote before "control_" is never a
// control line.
#include <cstring>

#include "bridge/control.h"
#include "bridge/stream.h"
#include "core/json.h"
#include "fuzz_support.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = fuzz::as_text(data, size);
  auto control = bridge::control::parse_control(line);
  if (control) {
    fuzz::check(::memmem(line.data(), line.size(), "\"control_", 9) != nullptr, "a control line without the mark");
  }
  auto item = bridge::stream::parse_line(line);
  fuzz::check(item.has_value() == core::parse_json(line).has_value(), "parse_line refuses other than the JSON reader");
  if (item) {
    if (const auto* stream = std::get_if<bridge::stream::CliLine::Stream>(&item->kind)) {
      if (const auto* delta = std::get_if<bridge::stream::ApiEvent::MessageDelta>(&stream->event.kind)) {
        (void)bridge::stream::map_stop_reason(delta->stop_reason);
      }
    }
  }
  return 0;
}
