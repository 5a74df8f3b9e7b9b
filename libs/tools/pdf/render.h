// Page geometry and PNG helpers of page rendering.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::tools {

inline constexpr std::uint32_t kMaxRenderSide = 8192;
inline constexpr std::uint64_t kMaxRenderPixels = 16'000'000;

struct RenderGeometry {
  double scale = 0;  // pixels per point
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixel size of a page of width × height points at `dpi`, scaled down
// to fit 8192 pixels a side and 16,000,000 pixels in all.
std::expected<RenderGeometry, std::string> clamp_render_geometry(double width, double height, double dpi);

// The same image with all IDAT data in one chunk (and nothing after IEND),
// so the bytes do not depend on how the encoder split its stream. Input it
// does not understand comes back unchanged.
std::string canonicalize_png(std::string bytes);

namespace png {

struct Chunk {
  std::string_view kind;
  std::string_view data;
  std::string_view whole;
};

// The merged file, or none when there is nothing to merge or the input is
// not a well-formed chunk sequence.
std::optional<std::string> try_merge(std::string_view bytes);

// An RGBA PNG of a BGRA buffer with rows `stride` bytes apart; the error is
// the encoder's reason.
std::expected<std::string, std::string> encode_bgra(const unsigned char* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::size_t stride);

}  // namespace png
}  // namespace veltrani::tools
