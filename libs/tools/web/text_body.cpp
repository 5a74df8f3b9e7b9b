/*
 * Turns the bytes of a web response into UTF-8 in two stages: read_text_body waits for the capped
 * read and then takes the Content-Type label, from which decode_by_charset picks a decoder. A
 * missing label, the UTF-8 names and names iconv can't open go through the lossy UTF-8 reader; the
 * others go to iconv. Decoding has no error path, so a failed result comes from the read alone.
 */
#include "tools/web/text_body.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/utf8.h"

namespace veltrani::tools {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string charset_of(std::string_view content_type) {
  std::string ct = lower_ascii(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = ct.substr(at + 8);
  auto end = value.find_first_of("; \t");
  if (end != std::string::npos) value.resize(end);
  // A lone quote fails the size test, so the subtraction can't wrap.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// Converts with iconv, one U+FFFD per undecodable byte; none when the
// charset is unknown to iconv.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[8192];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (rc == static_cast<std::size_t>(-1)) {
      // A full buffer is no error: its bytes are already appended and iconv has moved `in`, so the
      // next pass goes on from there.
      if (errno == E2BIG) continue;
      // What remains is an invalid or cut-off sequence. Stepping over one byte lets the loop end,
      // and the null call puts cd back in its initial shift state before decoding resumes.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_by_charset(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" ||
      charset == "unicode-1-1-utf-8") {
    return core::utf8::lossy(bytes);
  }
  // Browsers read Latin-1 labels as windows-1252.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso8859-1" || charset == "ascii") {
    charset = "windows-1252";
  }
  if (auto converted = convert(bytes, charset)) return std::move(*converted);
  return core::utf8::lossy(bytes);
}

rt::Task<std::expected<std::string, std::string>> read_text_body(http::Response& response, std::size_t cap) {
  auto reading = http::read_capped(response, cap);
  auto body = co_await std::move(reading);
  if (!body) {
    if (body.error().kind == http::ReadCapError::Kind::TooLarge) {
      co_return std::unexpected(fmt::format("the response is larger than the {} MB cap", cap / (1024 * 1024)));
    }
    co_return std::unexpected(body.error().cause.text);
  }
  auto content_type = response.headers().get("content-type").value_or("");
  co_return decode_by_charset(*body, content_type);
}

}  // namespace veltrani::tools
