// The sign-in redirect receiver's request head, as a browser (or anything
// else on this machine) sends it: the request line, the Host header and the
// query. Properties: every answer is one of the three pages; the redirect is
// accepted only with the expected state, once, and hands on exactly the
// parameters it carried; a refused head leaves the receiver waiting.
#include "fuzz_support.h"
#include "providers/chatgpt/callback.h"

using namespace veltrani;
using providers::chatgpt::CallbackParams;
namespace callback = providers::chatgpt::callback;

namespace {

constexpr std::string_view kAuthority = "127.0.0.1:5123";
constexpr std::string_view kState = "st4te-Z";

int status_of(std::string_view answer) {
  for (int status : {200, 400, 404}) {
    if (answer.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) return status;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto head = fuzz::as_text(data, size);
  rt::BoundedChannel<CallbackParams> channel(1);
  callback::Shared shared(std::string(kState), std::string(kAuthority), channel);
  (void)callback::head_complete(head);

  const std::string answer = callback::handle_request(head, shared);
  const int status = status_of(answer);
  fuzz::check(status != 0, "an answer that is none of the pages");
  auto handed = channel.try_recv();
  fuzz::check(handed.has_value() == (status == 200), "parameters handed on without the accepted page, or not with it");
  bool consumed;
  {
    std::lock_guard lock(shared.mutex);
    consumed = shared.consumed;
  }
  fuzz::check(consumed == (status == 200), "the receiver consumed without accepting, or accepted without consuming");
  if (status == 200) {
    fuzz::check(head.find(kState) != std::string_view::npos || head.find('%') != std::string_view::npos ||
                    head.find('+') != std::string_view::npos,
                "accepted without the state in the request");
    fuzz::check(status_of(callback::handle_request(head, shared)) == 404, "a second redirect was accepted");
    fuzz::check(!channel.try_recv().has_value(), "a second redirect handed on parameters");
  }
  return 0;
}
