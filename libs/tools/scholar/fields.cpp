/*
 * Reads loosely shaped JSON and assembles request URLs for the scholarly services. The readers
 * turn a null, absent or wrongly typed value into null or none, so lookups can be nested without
 * checks between them. On the URL side, a DOI is split into pieces, which are then escaped one by
 * one and appended to the path, while query values are form-encoded. Only parsing a body and
 * extending a path report failure to the caller.
 */
#include "tools/scholar/fields.h"

#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"

namespace veltrani::tools::scholar::detail {
namespace {

// A path segment keeps none of the characters that would end it or start a
// query, fragment or escape.
bool encode_in_segment(unsigned char c) {
  // Covers the space, control characters and every byte of a non-ASCII character, so "é" in UTF-8
  // becomes "%C3%A9".
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '\\': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

std::string encode_segment(std::string_view piece) {
  std::string out;
  // The bytes are taken as unsigned; with a signed char, those from 0x80 up would be negative and
  // print as a wrong escape.
  for (unsigned char c : piece) {
    if (encode_in_segment(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

const core::Json* member(const core::Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const core::Json* path(const core::Json* value, std::initializer_list<std::string_view> keys) {
  // A missing key makes value null, and member passes null through for the remaining keys.
  for (std::string_view key : keys) value = member(value, key);
  return value;
}

std::optional<std::string> text(const core::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = core::utf8::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> i64(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned numbers. Without the range
  // check, 9223372036854775808 would come out negative. Floating-point numbers, even 3.0, give
  // none.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> u64(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<bool> boolean(const core::Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::expected<core::Json, std::string> parse_body(std::string_view body) {
  auto json = core::parse_json(body);
  if (!json) return std::unexpected("unparseable response: " + json.error().message());
  return std::move(*json);
}

std::vector<std::string> doi_pieces(std::string_view doi) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto slash = doi.find('/', start);
    if (slash == std::string_view::npos) {
      // The tail is added even when empty: "10.1/a/" gives "10.1", "a", "", and an empty DOI gives
      // one empty piece.
      pieces.emplace_back(doi.substr(start));
      return pieces;
    }
    pieces.emplace_back(doi.substr(start, slash - start));
    start = slash + 1;
  }
}

void add_pairs(Url& url, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  // Starts from the existing query, so parameters already in a configured base URL survive.
  std::string query = url.query().value_or("");
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form::encode(key);
    query += '=';
    query += form::encode(value);
  }
  url.set_query(std::move(query));
}

bool add_segments(Url& url, const std::vector<std::string>& pieces) {
  // Checked before anything is changed, so on false the URL is as it was.
  if (url.has_opaque_path()) return false;
  std::string path = url.path();
  for (const std::string& piece : pieces) {
    // Dot segments would be resolved as steps within the path instead of being kept as text.
    if (piece == "." || piece == "..") continue;
    // A bare "/" path takes the first segment without another slash.
    if (path.size() != 1) path += '/';
    // Escaping piece by piece leaves only the separators added here as slashes: "/v1" with
    // "works", "10.1", "a" gives "/v1/works/10.1/a".
    path += encode_segment(piece);
  }
  url.set_path(std::move(path));
  return true;
}

}  // namespace veltrani::tools::scholar::detail
