// Response bodies read as text: capped in bytes, then decoded by the
// charset of the Content-Type (UTF-8 when none is named or the name is
// unknown), invalid sequences replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/rt/task.h"

namespace veltrani::tools {

// Every body the web tools read as text stops here.
inline constexpr std::size_t kTextBodyCap = 5 * 1024 * 1024;

// The error is a sentence fragment: the client's error text, or that the
// body passed the cap.
rt::Task<std::expected<std::string, std::string>> read_text_body(http::Response& response,
                                                                 std::size_t cap = kTextBodyCap);

// `bytes` decoded to UTF-8 by the charset named in `content_type`.
std::string decode_by_charset(std::string_view bytes, std::string_view content_type);

}  // namespace veltrani::tools
