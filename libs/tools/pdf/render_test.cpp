/*
 * Checks the size clamping against worked page sizes and refusals, and the PNG rewriting against
 * files built chunk by chunk. The small helpers assemble chunks with right or deliberately wrong
 * checksums, so expected outputs can be compared byte for byte. The last test runs a real image
 * through encoder, merger and libpng's reader to show that the pixels survive.
 */
#include "tools/pdf/render.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <limits>

namespace veltrani::tools {
namespace {

TEST(ClampRenderGeometry, Examples) {
  struct Case {
    double w, h, dpi;
    std::uint32_t pw, ph;
  };
  // 612 x 792 at 300 DPI scales by 300/72 to 2550 x 3300 with no cap in play. 14400 x 14400 is
  // first held to 8192 a side, then to 4000 x 4000 by the area cap. 100000 x 10 is scaled by
  // 0.08192, and its height of 0.8192 rounds up to 1.
  const Case cases[] = {
      {612, 792, 72, 612, 792},     {612, 792, 300, 2550, 3300},  {595.28, 841.89, 150, 1240, 1754},
      {595.28, 841.89, 1200, 3363, 4757}, {14400, 14400, 72, 4000, 4000}, {100000, 10, 72, 8192, 1},
  };
  for (const auto& c : cases) {
    auto g = clamp_render_geometry(c.w, c.h, c.dpi);
    ASSERT_TRUE(g) << c.w << "x" << c.h << "@" << c.dpi << ": " << g.error();
    EXPECT_EQ(g->width, c.pw) << c.w << "x" << c.h << "@" << c.dpi;
    EXPECT_EQ(g->height, c.ph) << c.w << "x" << c.h << "@" << c.dpi;
    EXPECT_LE(std::uint64_t{g->width} * g->height, kMaxRenderPixels);
  }
  EXPECT_NEAR(clamp_render_geometry(595.28, 841.89, 1200)->scale, 5.6503, 1e-4);
}

TEST(ClampRenderGeometry, Refusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double w, h, dpi;
    std::string want;
  };
  // The last two rows fail because a side rounds to 0 pixels: 0.1 points stay 0.1 pixels at 72
  // DPI, and fitting 200000 into 8192 shrinks the width of 1 to about 0.04.
  const Case cases[] = {
      {0, 10, 72, "page dimensions and DPI must be positive"},
      {10, 10, -1, "page dimensions and DPI must be positive"},
      {10, inf, 72, "non-finite page dimensions or DPI"},
      {10, 10, nan, "non-finite page dimensions or DPI"},
      {0.1, 0.1, 72, "page too large to render at any scale"},
      {1, 200000, 72, "page too large to render at any scale"},
  };
  for (const auto& c : cases) {
    auto g = clamp_render_geometry(c.w, c.h, c.dpi);
    ASSERT_FALSE(g) << c.w << "x" << c.h << "@" << c.dpi;
    EXPECT_EQ(g.error(), c.want);
  }
}

// PNG chunk helpers for hand-built files.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::uint32_t crc_of(std::string_view kind_and_data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(kind_and_data.data()), static_cast<uInt>(kind_and_data.size())));
}
// The length counts the data alone, while the checksum covers kind and data; `good_crc` false
// stores a fixed value instead.
std::string chunk(std::string_view kind, std::string_view data, bool good_crc = true) {
  std::string body = std::string(kind) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(good_crc ? crc_of(body) : 0xDEADBEEF);
}
const std::string kSig = "\x89PNG\r\n\x1a\n";

TEST(CanonicalizePng, MergesIdatChunksWhereTheFirstWas) {
  // The IHDR's bad checksum must be copied as found, not repaired.
  const std::string ihdr = chunk("IHDR", std::string(13, '\1'), false);
  const std::string text = chunk("tEXt", "k\0v");
  // The empty IDAT adds nothing to the merged data, the tEXt chunk ends up after the merged IDAT,
  // and the bytes after IEND are dropped.
  const std::string input = kSig + ihdr + chunk("IDAT", "abcde") + text + chunk("IDAT", "") + chunk("IDAT", "fghijkl") +
                            chunk("IEND", "") + "trailing";
  const std::string want = kSig + ihdr + chunk("IDAT", "abcdefghijkl") + text + chunk("IEND", "");
  EXPECT_EQ(canonicalize_png(input), want);
}

TEST(CanonicalizePng, LeavesWhatItCannotOrNeedNotMergeAlone) {
  // One IDAT means nothing to merge, so even the trailing bytes stay.
  const std::string one_idat = kSig + chunk("IHDR", std::string(13, '\1')) + chunk("IDAT", "abc") +
                               chunk("IEND", "") + "trailing";
  std::string cut = kSig + chunk("IDAT", "abc") + chunk("IDAT", "def");
  // Removes three bytes of the last checksum, so the second chunk runs past the end of the file.
  cut.resize(cut.size() - 3);
  std::string overlong = kSig + chunk("IDAT", "abc") + chunk("IDAT", "def");
  // The index skips the 8-byte signature, the 15-byte first chunk and three length bytes, landing
  // on the lowest byte of the second length, which becomes 127.
  overlong[8 + 15 + 3] = '\x7f';  // second chunk claims far more data than there is
  const std::string inputs[] = {one_idat, cut, overlong, "not a png at all", "\x89PNG", ""};
  for (const auto& in : inputs) EXPECT_EQ(canonicalize_png(in), in);
}

TEST(EncodeBgra, LargeImagesComeBackAsOneIdatWithTheSamePixels) {
  // Noise compresses badly, so the encoder splits the stream into many IDATs.
  const std::uint32_t w = 300, h = 200;
  // Eight spare bytes per row make the stride differ from the width in bytes, so ignoring the
  // stride would shift the rows.
  const std::size_t stride = w * 4 + 8;
  std::vector<unsigned char> bgra(stride * h);
  std::uint32_t seed = 1;
  // The fixed seed gives the same noise on each run.
  for (auto& b : bgra) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
  auto encoded = png::encode_bgra(bgra.data(), w, h, stride);
  ASSERT_TRUE(encoded) << encoded.error();
  auto count_idat = [](std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = s.find("IDAT", pos)) != std::string_view::npos; ++pos) ++n;
    return n;
  };
  ASSERT_GT(count_idat(*encoded), 1u);
  const std::string canonical = canonicalize_png(*encoded);
  EXPECT_EQ(count_idat(canonical), 1u);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, canonical.data(), canonical.size())) << image.message;
  // Set between the two read calls, and before PNG_IMAGE_SIZE, which depends on the format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
  ASSERT_EQ(image.width, w);
  for (std::uint32_t y = 0; y < h; y += 37) {
    for (std::uint32_t x = 0; x < w; x += 41) {
      const unsigned char* in = &bgra[y * stride + x * 4];
      // The decoded rows have no padding, unlike the input, and red and blue have changed places.
      const unsigned char* out = &rgba[(y * w + x) * 4];
      EXPECT_EQ(out[0], in[2]);
      EXPECT_EQ(out[1], in[1]);
      EXPECT_EQ(out[2], in[0]);
      EXPECT_EQ(out[3], in[3]);
    }
  }
}

}  // namespace
}  // namespace veltrani::tools
