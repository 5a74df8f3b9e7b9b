// Which images the model accepts: four media types (exact, case-sensitive)
// and at most 5 MiB of base64 text each. A refused image becomes a short
// text in place, in the transcript and in tool results alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::bridge::images {

inline constexpr std::size_t kMaxImageBytes = 5 * 1048576;
// Images sent per prompt; the oldest acceptable ones beyond it are omitted.
inline constexpr std::size_t kMaxImages = 100;

// The refusal text (the kind first, then the size), or nothing.
std::optional<std::string> rejection(std::string_view media_type, std::size_t size);

// The text put in place of an image beyond the count limit.
std::string over_count_text();

}  // namespace veltrani::bridge::images
