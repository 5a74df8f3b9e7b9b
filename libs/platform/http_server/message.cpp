/*
 * Builds whole-body text responses and undoes percent-escapes in pieces of a URL, where one
 * malformed escape rejects the entire text.
 */
#include "platform/http_server/message.h"

namespace veltrani::http::server {

Response Response::text(int status, std::string body, std::string content_type) {
  Response r = empty(status);
  r.body = std::move(body);
  r.headers.add("content-type", std::move(content_type));
  return r;
}

namespace {
// Returns -1 for a character that is no hex digit, which percent_decode turns into a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" does not.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, giving 47, the code of '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace veltrani::http::server
