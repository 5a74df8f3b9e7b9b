// The engine over the real libpdfium.so, found the way the programs find it
// (the "pdfium" folder beside this test program).
#include <gtest/gtest.h>
#include <png.h>

#include <thread>

#include "tools/pdf/engine.h"
#include "tools/pdf/pdfium_loader.h"
#include "tools/pdf/testing/test_pdf.h"
#include "tools/pdf/testing/test_support.h"

namespace veltrani::tools {
namespace {

using testing::TempDir;
using testing::write_file;

// Gives each test its own temporary folder for generated PDFs and the process's default engine.
class PdfiumEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so child runs never reach the engine
    // through this fixture.
    if (std::getenv("VELTRANI_PDF_CHILD")) GTEST_SKIP() << "child run for the loader tests";
    engine_ = pdf::default_engine();
    // A fatal failure here stops the test before its body, and the printed cause tells why the
    // library did not bind.
    ASSERT_FALSE(engine_->unavailable()) << *engine_->unavailable();
  }
  std::filesystem::path fixture(const std::string& name, const std::vector<testpdf::Page>& pages,
                                testpdf::Options options = {}) {
    return write_file(dir_.path() / name, testpdf::make(pages, options));
  }
  TempDir dir_;
  std::shared_ptr<PdfEngine> engine_;
};

TEST_F(PdfiumEngineTest, InfoCountsPagesTextAndTopLevelImages) {
  const auto path = fixture("three.pdf", {
                                             {.lines = {"Hello world", "second line"}},
                                             {.lines = {"abg"}, .symbol_font = true, .images = 2},
                                             {.lines = {"form page"}, .image_in_form = true},
                                         });
  auto info = engine_->info(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->page_count, 3u);
  ASSERT_EQ(info->signals.size(), 3u);
  // Lines come back separated by CR LF: 11 + 2 + 11 scalars.
  EXPECT_EQ(info->signals[0], (PageSignal{1, 24, 0, 0.0}));
  EXPECT_EQ(info->signals[1].image_count, 2u);
  EXPECT_DOUBLE_EQ(info->signals[1].math, 1.0);  // Symbol's letters are Greek
  EXPECT_EQ(info->signals[2].image_count, 0u) << "an image inside a form object is not top-level";
  // Only page 2, with its Greek letters and two direct images, is flagged; the image within page
  // 3's form does not flag that page.
  EXPECT_EQ(info->flagged_pages(), (std::vector<std::uint32_t>{2}));
}

TEST_F(PdfiumEngineTest, ExtractKeepsOrderAndDuplicatesAndSkipsMissingPages) {
  const auto path = fixture("p.pdf", {{.lines = {"one"}}, {.lines = {"two"}}, {.lines = {"three", "more"}}});
  // Page 3 is asked for twice, while 0 and 9 lie outside the three pages: five requests give three
  // results and no error.
  const std::uint32_t wanted[] = {3, 1, 3, 0, 9};
  auto pages = engine_->extract_pages(path, wanted);
  ASSERT_TRUE(pages) << pages.error();
  const std::vector<PageText> want{{3, "three\r\nmore"}, {1, "one"}, {3, "three\r\nmore"}};
  EXPECT_EQ(*pages, want);
}

TEST_F(PdfiumEngineTest, RefusalsCarryTheirReason) {
  const auto locked = fixture("locked.pdf", {{.lines = {"secret"}}}, {.encrypted = true});
  const auto junk = write_file(dir_.path() / "junk.pdf", "this is not a PDF at all");
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  const Case cases[] = {
      {locked, "the PDF is password-protected"},
      {junk, "the file is not a PDF or is damaged"},
      {dir_.path() / "missing.pdf", "the file could not be found or opened"},
  };
  // Both probe and info must pass on the reason found while opening, word for word.
  for (const auto& c : cases) {
    auto probe = engine_->probe(c.path);
    ASSERT_FALSE(probe) << c.path;
    EXPECT_EQ(probe.error(), c.want);
    auto info = engine_->info(c.path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.want);
  }
  // A page without any text is still a valid document.
  EXPECT_TRUE(engine_->probe(fixture("ok.pdf", {{}})));
}

TEST_F(PdfiumEngineTest, RenderChecksDpiBeforeOpeningTheFile) {
  const std::uint32_t one[] = {1};
  for (double dpi : {0.0, -72.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // The file does not exist, so getting the DPI message instead of a file error proves which
    // check comes first. NaN and infinity are covered because a plain sign test would miss them.
    auto r = engine_->render_pages(dir_.path() / "missing.pdf", one, dpi);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DPI must be a positive, finite number");
  }
}

// Decodes a PNG to RGBA.
std::vector<unsigned char> decode(const std::string& bytes, png_uint_32& w, png_uint_32& h) {
  // libpng's simplified reader wants a zeroed struct with its version set. On failure the result
  // is empty and w and h keep the caller's zeros, so the size checks in the caller fail.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return rgba;
}

TEST_F(PdfiumEngineTest, RenderedPageShowsTheTextOnWhitePaper) {
  const auto path = fixture("r.pdf", {{.lines = {"MMMMMMMM"}, .font_size = 48}, {}, {.lines = {"x"}}});
  // Page 2 is blank and asked for twice around page 1; page 9 does not exist and is dropped,
  // leaving 2, 1, 2.
  const std::uint32_t wanted[] = {2, 1, 2, 9};
  auto pages = engine_->render_pages(path, wanted, 36);
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].page, 2u);
  EXPECT_EQ((*pages)[1].page, 1u);
  EXPECT_EQ((*pages)[2].page, 2u);

  // Counts dark pixels in rows y0 up to but not including y1, cut off at the image height. All
  // three colours must be under 128, so the pale edges of smoothed glyphs do not count.
  auto dark_pixels = [](const RenderedPage& page, png_uint_32 y0, png_uint_32 y1) {
    png_uint_32 w = 0, h = 0;
    auto rgba = decode(page.png, w, h);
    EXPECT_EQ(w, page.width);
    EXPECT_EQ(h, page.height);
    std::size_t dark = 0;
    for (png_uint_32 y = y0; y < std::min(y1, h); ++y) {
      for (png_uint_32 x = 0; x < w; ++x) {
        // Rows are tightly packed at four bytes a pixel: in an image 306 wide, x = 5 in row 20
        // starts at (20 * 306 + 5) * 4 = 24500.
        const unsigned char* p = &rgba[(y * w + x) * 4];
        // Alpha must be full everywhere, which shows that the white fill reached the whole bitmap.
        EXPECT_EQ(p[3], 255);
        if (p[0] < 128 && p[1] < 128 && p[2] < 128) ++dark;
      }
    }
    return dark;
  };
  const RenderedPage& text_page = (*pages)[1];
  EXPECT_EQ(text_page.width, 306u);  // 612 pt at half of 72 dpi
  EXPECT_EQ(text_page.height, 396u);
  // The text sits on its baseline 72 pt below the top: 36 px, glyphs above it.
  EXPECT_GT(dark_pixels(text_page, 20, 40), 200u);
  // Rows well below the only line stay clean, and so does the blank page, so the dark pixels
  // counted above come from the text.
  EXPECT_EQ(dark_pixels(text_page, 60, 396), 0u);
  EXPECT_EQ(dark_pixels((*pages)[0], 0, 396), 0u);
}

TEST_F(PdfiumEngineTest, ConcurrentCallsEachSeeTheirOwnDocument) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 4; ++i) {
    // File i has i + 1 pages and its own text, so a result mixed up between documents shows in the
    // count or the words.
    std::vector<testpdf::Page> pages(static_cast<std::size_t>(i + 1),
                                     testpdf::Page{.lines = {"page of " + std::to_string(i)}});
    files.push_back(fixture("c" + std::to_string(i) + ".pdf", pages));
  }
  // Each thread writes only its own slot, so the vector needs no lock; an empty string means that
  // thread saw no mismatch.
  std::vector<std::string> failures(8);
  {
    // The jthreads join when this inner block ends, so the failures are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while threads run. Eight threads over
      // four files put two on each: threads 1 and 5 both expect two pages reading \"page of 1\".
      threads.emplace_back([&, t] {
        const auto& file = files[static_cast<std::size_t>(t % 4)];
        const std::uint32_t one[] = {1};
        for (int round = 0; round < 5; ++round) {
          auto info = engine_->info(file);
          auto text = engine_->extract_pages(file, one);
          auto image = engine_->render_pages(file, one, 10);
          if (!info || info->page_count != static_cast<std::uint32_t>(t % 4 + 1) || !text ||
              (*text)[0].second != "page of " + std::to_string(t % 4) || !image || image->size() != 1) {
            failures[static_cast<std::size_t>(t)] = "thread " + std::to_string(t) + " round " + std::to_string(round);
            return;
          }
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(UserFacingError, DependsOnlyOnWhetherTheEngineWorks) {
  StubPdfEngine stub("the cause", "the message");
  // The stub reports itself unavailable, which selects the message about the computer; the error
  // passed in plays no part.
  EXPECT_EQ(pdf::user_facing_error(stub, "a.pdf", "anything"), "Veltrani couldn't open PDFs on this computer.");
  if (std::getenv("VELTRANI_PDF_CHILD")) return;
  auto real = pdf::default_engine();
  // With a working engine, an empty error and a specific one must give the same sentence.
  for (std::string_view error : {"", "the PDF is password-protected"}) {
    EXPECT_EQ(pdf::user_facing_error(*real, "a.pdf", error),
              "Veltrani couldn't read this PDF. It may be damaged or password-protected.");
  }
}

TEST(StubPdfEngine, EveryOperationAnswersTheMessage) {
  StubPdfEngine stub("the cause", "the message");
  const std::uint32_t one[] = {1};
  // The path does not exist, yet the stub's own message comes back and no file error. The cause is
  // kept apart and shows only through unavailable().
  EXPECT_EQ(stub.probe("/nonexistent").error(), "the message");
  EXPECT_EQ(stub.info("/nonexistent").error(), "the message");
  EXPECT_EQ(stub.extract_pages("/nonexistent", one).error(), "the message");
  EXPECT_EQ(stub.render_pages("/nonexistent", one, 72).error(), "the message");
  EXPECT_EQ(stub.unavailable(), "the cause");
}

TEST(LibraryDirs, SearchOrder) {
  using P = std::filesystem::path;
  // The order matters, since the loader tries the folders in turn and keeps the first library that
  // binds.
  EXPECT_EQ(library_dirs("/opt/veltrani/bin"),
            (std::vector<P>{"/opt/veltrani/bin/pdfium", "/opt/veltrani/bin", "/opt/veltrani/Frameworks",
                            "/opt/veltrani/Resources/pdfium", "/opt/veltrani/lib/veltrani/pdfium",
                            "/opt/veltrani/lib/Veltrani/pdfium"}));
  // The root is its own parent, so the four folders built from the parent are left out.
  EXPECT_EQ(library_dirs("/"), (std::vector<P>{"/pdfium", "/"}));
}

}  // namespace
}  // namespace veltrani::tools
