// The control messages of the Claude Code program, as the bridge reads its
// output lines: a request of the program (always refused), an answer to one
// of ours (the initialize answer carries the context window), or another
// control line. Properties: the refusal written for any request id is one
// JSON line that reads back as an unsuccessful answer to that same id.
#include "bridge/control.h"
#include "core/json.h"
#include "fuzz_support.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = fuzz::as_text(data, size);
  auto message = bridge::control::parse_control(line);
  if (!message) return 0;
  if (const auto* request = std::get_if<bridge::ControlMessage::Request>(&message->value)) {
    const std::string refusal = bridge::control::error_response(request->request_id);
    fuzz::check(refusal.ends_with('\n') && refusal.find('\n') == refusal.size() - 1,
                "the refusal is not one line");
    if (refusal.size() == 1) return 0;  // an id the writer cannot write (not UTF-8)
    auto back = bridge::control::parse_control(std::string_view(refusal).substr(0, refusal.size() - 1));
    fuzz::check(back.has_value(), "the refusal is not a control line");
    const auto* answer = std::get_if<bridge::ControlMessage::Response>(&back->value);
    fuzz::check(answer != nullptr, "the refusal does not read as an answer");
    fuzz::check(answer->request_id == request->request_id, "the refusal answers another request");
    fuzz::check(!answer->success, "the refusal reads as a success");
  } else if (const auto* response = std::get_if<bridge::ControlMessage::Response>(&message->value)) {
    (void)bridge::control::context_window_from(response->response);
  }
  return 0;
}
