// Lenient readers of the services' JSON and the URL assembly the request
// builders share. Internal to the scholarly services.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "tools/web/url.h"

namespace veltrani::tools::scholar::detail {

// The member `key` of an object; null for anything else or when absent.
const core::Json* member(const core::Json* value, std::string_view key);
// member() down a path of keys.
const core::Json* path(const core::Json* value, std::initializer_list<std::string_view> keys);

// A string, trimmed; none when it is no string or blank.
std::optional<std::string> text(const core::Json* value);
// An integer that fits in 64 signed bits.
std::optional<std::int64_t> i64(const core::Json* value);
// A non-negative integer.
std::optional<std::uint64_t> u64(const core::Json* value);
std::optional<bool> boolean(const core::Json* value);

// The body as JSON; "unparseable response: {reason}" when it is not.
std::expected<core::Json, std::string> parse_body(std::string_view body);

// A DOI split at every "/" ("10.1/a/b" -> "10.1", "a", "b"), empty pieces kept.
std::vector<std::string> doi_pieces(std::string_view doi);

// Appends form-encoded pairs to the URL's query ("&" after an existing one).
void add_pairs(Url& url, const std::vector<std::pair<std::string_view, std::string>>& pairs);
// Appends each piece as one encoded path segment; "." and ".." are dropped,
// empty pieces kept. False when the URL's path cannot take segments.
bool add_segments(Url& url, const std::vector<std::string>& pieces);

}  // namespace veltrani::tools::scholar::detail
