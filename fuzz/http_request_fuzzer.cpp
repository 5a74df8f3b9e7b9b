// A request as the HTTP server reads it: the head through the same parser
// and header limit, then a body of at most 1 MiB, then the request handlers
// see (method, target, path, query, headers).
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "platform/http_server/connection.h"
#include "platform/http_server/multipart.h"

using namespace veltrani;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::as_text(data, size);
  bhttp::request_parser<bhttp::empty_body> head;
  head.header_limit(http::server::kHeaderLimit);
  head.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!head.is_header_done() && used < bytes.size()) {
    std::size_t n = head.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bhttp::error::need_more) return 0;
    if (ec) return 0;
    if (n == 0) return 0;
    used += n;
  }
  if (!head.is_header_done()) return 0;
  auto req = http::server::make_request(head.get(), "127.0.0.1", 1, false);
  fuzz::check(req.target.starts_with(req.path), "the path is not the start of the target");
  (void)http::server::multipart_boundary(req.headers.get("content-type").value_or(""));
  if (head.is_done()) return 0;
  // As the server does: a declared length over the limit is answered 413
  // before a body parser (which reserves that length) is made.
  constexpr std::uint64_t kLimit = 1u << 20;
  if (auto length = head.content_length(); length && *length > kLimit) return 0;
  bhttp::request_parser<bhttp::string_body> body(std::move(head));
  body.body_limit(kLimit);
  while (!body.is_done() && used < bytes.size()) {
    std::size_t n = body.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  return 0;
}
