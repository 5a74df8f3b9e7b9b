// The server-sent-events parser: the same events and the same failure
// whether the stream arrives whole or cut into chunks anywhere (the first
// byte of the input chooses the cuts).
#include <vector>

#include "fuzz_support.h"
#include "providers/sse.h"

using namespace veltrani;

namespace {

struct Outcome {
  std::vector<providers::SseEvent> events;
  bool failed = false;
};

Outcome run(std::string_view stream, std::size_t step) {
  providers::SseParser parser(4096);
  Outcome out;
  for (std::size_t at = 0; at < stream.size() && !out.failed; at += step) {
    out.failed = !parser.push(stream.substr(at, step), out.events).has_value();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  auto stream = fuzz::as_text(data + 1, size - 1);
  auto whole = run(stream, stream.size() + 1);
  auto chunked = run(stream, step);
  fuzz::check(whole.failed == chunked.failed, "chunking changes whether the stream fails");
  if (whole.failed) return 0;
  fuzz::check(whole.events == chunked.events, "chunking changes the events");
  return 0;
}
