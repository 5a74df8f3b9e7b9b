/*
 * Turns a page size and DPI into a capped pixel size, encodes a pixel buffer as PNG, and rewrites
 * a PNG so that its image data sits in one chunk. The geometry side lowers the scale until both
 * the side and the area caps hold, then checks the rounded size. The PNG side parses the file into
 * views of its chunks, joins the IDAT data under a new checksum and copies the other chunks as
 * found. The functions share no state beyond constants.
 */
#include "tools/pdf/render.h"

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace veltrani::tools {
namespace {

// NaN, zero and negatives give 0, and large values stop at the maximum, because casting an
// out-of-range double to an integer is undefined.
std::uint32_t to_u32_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// The pixel size at scale t when it fits both caps, else none.
std::optional<RenderGeometry> fit(double width, double height, double t) {
  if (!(t > 0)) return std::nullopt;
  const double w = std::round(width * t);  // halves away from zero
  const double h = std::round(height * t);
  // A side that rounds to 0 pixels is refused rather than raised to 1; 0.5 still rounds up to 1.
  if (!(w >= 1) || !(h >= 1)) return std::nullopt;
  const std::uint32_t pw = to_u32_saturating(w);
  const std::uint32_t ph = to_u32_saturating(h);
  if (pw > kMaxRenderSide || ph > kMaxRenderSide) return std::nullopt;
  if (static_cast<std::uint64_t>(pw) * ph > kMaxRenderPixels) return std::nullopt;
  return RenderGeometry{t, pw, ph};
}

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Reads through unsigned char so that bytes above 127 are not sign-extended; 00 00 01 02 gives
// 258.
std::uint32_t read_be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

void append_be32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

}  // namespace

std::expected<RenderGeometry, std::string> clamp_render_geometry(double width, double height, double dpi) {
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(dpi)) {
    return std::unexpected("non-finite page dimensions or DPI");
  }
  if (width <= 0 || height <= 0 || dpi <= 0) return std::unexpected("page dimensions and DPI must be positive");
  double s = dpi / 72.0;
  // The height check uses the scale already lowered for the width, so both sides fit afterwards.
  if (width * s > kMaxRenderSide) s = kMaxRenderSide / width;
  if (height * s > kMaxRenderSide) s = kMaxRenderSide / height;
  const double area = (height * s) * (width * s);
  // Area grows with the square of the scale, hence the root.
  if (area > static_cast<double>(kMaxRenderPixels)) s *= std::sqrt(static_cast<double>(kMaxRenderPixels) / area);
  // For 595.28 x 841.89 at 1200 DPI the scale is about 5.6503 and the size rounds to 3364 x 4757,
  // or 16,002,548 pixels. That is over the cap, so the search below settles on 3363 x 4757.
  if (auto g = fit(width, height, s)) return *g;

  // Rounding can push a capped size just over a cap; search downwards.
  double low = 0;
  double high = std::min(s, dpi / 72.0);
  std::optional<RenderGeometry> best;
  // `low` rises to scales that fit and `high` falls to those that do not, so `best` holds the
  // largest fit found. If sides round to 0, shrinking cannot help and `best` stays empty.
  for (int i = 0; i < 64; ++i) {
    const double mid = (low + high) / 2;
    if (auto g = fit(width, height, mid)) {
      best = g;
      low = mid;
    } else {
      high = mid;
    }
  }
  if (best) return *best;
  return std::unexpected("page too large to render at any scale");
}

namespace png {

std::optional<std::string> try_merge(std::string_view bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  std::vector<Chunk> chunks;
  std::size_t idat_count = 0;
  std::size_t idat_bytes = 0;
  std::size_t offset = 8;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 8) return std::nullopt;
    const std::uint64_t length = read_be32(bytes.data() + offset);
    // A chunk is 4 bytes of length, 4 of kind, the data and 4 of checksum, so 12 bytes surround
    // the data. The end is checked before any view of the data is taken.
    const std::uint64_t end = offset + 12 + length;
    if (end > bytes.size()) return std::nullopt;
    // The views point into `bytes`, which must outlive `chunks`.
    Chunk chunk{bytes.substr(offset + 4, 4), bytes.substr(offset + 8, length), bytes.substr(offset, 12 + length)};
    chunks.push_back(chunk);
    offset = end;
    if (chunk.kind == "IDAT") {
      ++idat_count;
      idat_bytes += chunk.data.size();
    }
    if (chunk.kind == "IEND") break;
  }
  // With a single IDAT the caller keeps its input, including any bytes after IEND.
  if (idat_count <= 1) return std::nullopt;
  if (idat_bytes > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  // A chunk's checksum covers its kind and data but not its length, so the kind goes in first and
  // the same buffer is later written out whole.
  std::string merged;
  merged.reserve(idat_bytes + 4);
  merged.append("IDAT");
  for (const auto& c : chunks) {
    if (c.kind == "IDAT") merged.append(c.data);
  }
  const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(merged.data()),
                         static_cast<uInt>(merged.size()));

  std::string out;
  out.reserve(bytes.size());
  out.append(reinterpret_cast<const char*>(kSignature), 8);
  bool idat_written = false;
  for (const auto& c : chunks) {
    if (c.kind != "IDAT") {
      out.append(c.whole);
    } else if (!idat_written) {
      idat_written = true;
      append_be32(out, static_cast<std::uint32_t>(idat_bytes));
      out.append(merged);
      append_be32(out, static_cast<std::uint32_t>(crc));
    }
  }
  return out;
}

std::expected<std::string, std::string> encode_bgra(const unsigned char* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::size_t stride) {
  if (stride > static_cast<std::size_t>(std::numeric_limits<png_int_32>::max())) {
    return std::unexpected("row stride too large");
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_BGRA;  // written as RGBA
  const auto row_stride = static_cast<png_int_32>(stride);  // 8-bit components: bytes
  // Copies the message out of the image before the image is released.
  auto failed = [&image] {
    std::string reason = image.message;
    png_image_free(&image);
    return std::unexpected(reason);
  };
  // The first pass measures, the second writes.
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size it needs.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, row_stride, nullptr)) return failed();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, row_stride, nullptr)) return failed();
  out.resize(size);
  return out;
}

}  // namespace png

std::string canonicalize_png(std::string bytes) {
  if (auto merged = png::try_merge(bytes)) return std::move(*merged);
  return bytes;
}

}  // namespace veltrani::tools
