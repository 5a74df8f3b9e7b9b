/*
 * Decides whether an image is refused and words the note that takes its place.
 */
#include "bridge/images.h"

#include <fmt/format.h>

namespace veltrani::bridge::images {

std::optional<std::string> rejection(std::string_view media_type, std::size_t size) {
  if (media_type != "image/jpeg" && media_type != "image/png" && media_type != "image/gif" &&
      media_type != "image/webp") {
    return fmt::format("[image omitted: {} is not a format the model accepts (jpeg, png, gif, webp)]", media_type);
  }
  // An image of exactly 5242880 bytes passes. One of 6291456 bytes is refused and shown as 6.0 MB,
  // as the division counts in units of 1048576.
  if (size > kMaxImageBytes) {
    return fmt::format("[image omitted: {:.1f} MB is over the model's 5 MB per-image limit]",
                       static_cast<double>(size) / 1048576.0);
  }
  return std::nullopt;
}

std::string over_count_text() {
  return fmt::format("[image omitted: this conversation carries more than {} images; only the most recent are sent]",
                     kMaxImages);
}

}  // namespace veltrani::bridge::images
