// The server's multipart/form-data reader over a body of any bytes, cut
// into pieces as a network would: every part head and all content is read
// to the end or to an error, and the content never exceeds the body.
#include <memory>

#include "fuzz_support.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/runtime.h"

using namespace veltrani;
using http::server::BodyError;

namespace {

class PieceReader final : public http::server::BodyReader {
 public:
  PieceReader(std::string_view body, std::size_t step) : body_(body), step_(step) {}
  rt::Task<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (at_ >= body_.size()) co_return std::optional<std::string>();
    std::string piece(body_.substr(at_, step_));
    at_ += piece.size();
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  std::string_view body_;
  std::size_t step_;
  std::size_t at_ = 0;
};

rt::Task<void> read_all(std::string_view body, std::size_t step, std::string boundary) {
  http::server::MultipartReader reader(std::make_shared<PieceReader>(body, step), std::move(boundary));
  std::size_t content = 0;
  for (;;) {
    auto part = co_await reader.next_part();
    if (!part || !*part) break;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece || !*piece) break;
      content += (*piece)->size();
      fuzz::check(content <= body.size(), "more content than body");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rt::Runtime runtime(1, 1);
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  // The boundary is the text up to the first line feed; the body follows.
  auto rest = fuzz::as_text(data + 1, size - 1);
  auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return 0;
  auto boundary = http::server::multipart_boundary("multipart/form-data; boundary=" + std::string(rest.substr(0, lf)));
  if (!boundary) return 0;
  runtime.block_on(read_all(rest.substr(lf + 1), step, *boundary));
  return 0;
}
