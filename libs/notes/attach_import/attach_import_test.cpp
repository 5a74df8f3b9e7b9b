/*
 * Checks how bytes are judged, how long PDF text is cut, and how PDF bytes become text. Two tables
 * drive the sniffing and capping tests, each row naming the rule it covers. For PDF bytes, a fake
 * engine records the staged file while it exists, since nothing of it is left once the call
 * returns. The last test runs the same path with the default engine on small generated documents.
 */
#include "notes/attach_import/attach_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/utf8.h"
#include "tools/pdf/testing/test_pdf.h"
#include "tools/pdf/testing/test_support.h"

namespace veltrani::notes::attach_import {
namespace {

using tools::testing::TempDir;

// Flattens the variant to one string so that a table row can state its outcome. The "text:" prefix
// keeps a text that reads "pdf" apart from the Pdf outcome.
std::string shown(const Sniffed& s) {
  if (std::holds_alternative<Sniffed::Pdf>(s.value)) return "pdf";
  if (std::holds_alternative<Sniffed::Binary>(s.value)) return "binary";
  if (std::holds_alternative<Sniffed::Empty>(s.value)) return "empty";
  return "text:" + std::get<Sniffed::Text>(s.value).text;
}

// Overwrites bytes 0, 10, 20 and so on, so the length stays 100 whatever the count. At most 10
// fit: an eleventh would land on index 100, past the last character.
std::string with_controls(std::size_t controls) {
  std::string s(100, 'a');
  for (std::size_t i = 0; i < controls; ++i) s[i * 10] = '\x01';
  return s;
}

// The window, the signatures and the control share are each tried on both sides of their limit
// where they have one.
TEST(Sniff, JudgesTheBytesNotTheName) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The NUL sits at index kSniffWindow, the first byte outside the window.
  const std::string nul_late = std::string(kSniffWindow, 'a') + "\0b"s;
  // Rows with a NUL inside need the s suffix, because a plain literal would end at its first NUL.
  // Some literals are split, as in "\x7F" "ELF", because a hex escape would otherwise take the
  // following E as another digit. The UTF-16 LE row ends in the units D83D DE00, a surrogate pair
  // that makes U+1F600.
  const Case cases[] = {
      {"PDF head", "%PDF-1.7\n...", "pdf"},
      {"PDF head needs all five bytes", "%PDF", "text:%PDF"},
      {"no bytes", "", "empty"},
      {"spaces and line ends", " \n\t\r\n ", "empty"},
      {"Unicode white space", "\u00a0\u3000\n", "empty"},
      {"6 control bytes in 100: 120 > 100", with_controls(6), "binary"},
      {"5 control bytes in 100: 100 is not more", with_controls(5), "text:" + with_controls(5)},
      {"escape is not a control byte", std::string(10, '\x1b') + "[0m", "text:" + std::string(10, '\x1b') + "[0m"},
      {"DEL is one", std::string(10, '\x7f') + "abc", "binary"},
      {"NUL in the window", "abc\0def"s, "binary"},
      {"NUL past the window", nul_late, "text:" + nul_late},
      {"PNG", "\x89PNG\r\n\x1a\nrest", "binary"},
      {"JPEG", "\xFF\xD8\xFFrest", "binary"},
      {"GIF87a", "GIF87a rest", "binary"},
      {"GIF89a", "GIF89a rest", "binary"},
      {"ZIP", "PK\x03\x04rest", "binary"},
      {"gzip", "\x1F\x8Brest", "binary"},
      {"RAR", "Rar!\x1A rest", "binary"},
      {"7z", "7z\xBC\xAF\x27\x1C rest", "binary"},
      {"ELF", "\x7F" "ELF rest", "binary"},
      {"Mach-O fat", "\xCA\xFE\xBA\xBE rest", "binary"},
      {"Mach-O 64", "\xCF\xFA\xED\xFE rest", "binary"},
      {"Mach-O", "\xFE\xED\xFA rest", "binary"},
      {"a signature cut short is text", "GIF8", "text:GIF8"},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFhello", "text:hello"},
      {"invalid UTF-8 replaced", "caf\xC3 \xFF", "text:caf\uFFFD \uFFFD"},
      {"UTF-16 LE", "\xFF\xFEh\0i\0\x3d\xd8\x00\xde"s, "text:hi\U0001F600"},
      {"UTF-16 BE, odd last byte dropped", "\xFE\xFF\0h\0i\0"s, "text:hi"},
      {"UTF-16 unpaired surrogate", "\xFF\xFE\x00\xD8h\0"s, "text:\uFFFDh"},
      {"UTF-16 control bytes are not counted", "\xFF\xFE\x01\0\x01\0a\0"s, "text:\x01\x01" "a"},
      {"UTF-16 blank", "\xFF\xFE \0\n\0"s, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(sniff(c.bytes)), c.want);
    // Both entry points must agree: one copies valid text, the other reuses the buffer it was
    // given.
    EXPECT_EQ(shown(sniff_owned(c.bytes)), c.want);
  }
}

// Rows that get cut add up to 300,000 characters, so the expected total stays the same and only
// the place of the break varies.
TEST(CapPdfText, CutsBackToABreakBeforeTheCap) {
  const std::string a100 = std::string(100, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::optional<Truncation> want;
    std::string tail;  // the kept text's end
  };
  // In the row with a line feed just past the cap, 100 + 1 + 199,899 characters fill the cap
  // exactly and the line feed is the next one. If the search stopped at the cap, the earlier break
  // would win and only 100 characters would be kept.
  const Case cases[] = {
      {"exactly the cap", std::string(200'000, 'a'), std::nullopt, "a"},
      {"paragraph break at 199,000",
       std::string(199'000, 'a') + "\n\n" + std::string(100'998, 'b'), Truncation{199'000, 300'000}, "a"},
      {"the last paragraph break wins over a later line break",
       std::string(150'000, 'a') + "\n\n" + std::string(10'000, 'a') + "\n" + std::string(139'997, 'b'),
       Truncation{150'000, 300'000}, "a"},
      {"only a line break", std::string(150'000, 'a') + "\n" + std::string(149'999, 'b'), Truncation{150'000, 300'000},
       "a"},
      {"no break: the cap itself", std::string(300'000, 'a'), Truncation{200'000, 300'000}, "a"},
      {"a break at the start does not count",
       "\n\n" + std::string(299'998, 'a'), Truncation{200'000, 300'000}, "a"},
      {"a line feed just past the cap extends the search",
       a100 + "\n" + std::string(199'899, 'a') + "\n" + std::string(99'999, 'b'), Truncation{200'000, 300'000}, "a"},
      {"trailing white space goes",
       std::string(150'000, 'a') + " \t\u3000\n\n" + std::string(149'995, 'b'), Truncation{150'000, 300'000}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capped = cap_pdf_text(c.text);
    EXPECT_EQ(capped.truncation, c.want);
    // Text within the cap must come back unchanged, and there are no counts to compare it with.
    if (!c.want) {
      EXPECT_EQ(capped.text, c.text);
      continue;
    }
    EXPECT_EQ(core::utf8::scalar_count(capped.text), c.want->kept);
    EXPECT_EQ(core::utf8::scalar_count(c.text), c.want->total);
    // The result must be a prefix of the input: characters go only from the end.
    EXPECT_EQ(c.text.substr(0, capped.text.size()), capped.text);
    EXPECT_EQ(capped.text.substr(capped.text.size() - c.tail.size()), c.tail);
  }
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 250'000; ++i) wide += "\u00e9";
  // Each character takes two bytes in UTF-8, so 200,000 kept characters are 400,000 bytes. With no
  // break in the text, the cut falls at the cap itself.
  auto capped = cap_pdf_text(wide);
  EXPECT_EQ(capped.truncation, (Truncation{200'000, 250'000}));
  EXPECT_EQ(capped.text.size(), 400'000u);
}

// An engine that checks the staged file while it reads it.
class StagedEngine final : public tools::PdfEngine {
 public:
  explicit StagedEngine(bool fail) : fail_(fail) {}
  std::string debug() const override { return "StagedEngine"; }
  std::expected<void, std::string> probe(const std::filesystem::path&) const override { return {}; }
  // pdf_text calls this before it extracts pages, so it is the place to observe the staged file.
  // The path, mode and content are recorded before the chosen failure is returned, which lets the
  // failing round check them too.
  std::expected<tools::PdfDocInfo, std::string> info(const std::filesystem::path& path) const override {
    std::lock_guard lock(mu_);
    seen_ = path;
    struct stat st {};
    // The mask drops the file type and keeps the permission bits; 0 stands for a failed stat.
    mode_ = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    std::ifstream in(path, std::ios::binary);
    content_ = std::string(std::istreambuf_iterator<char>(in), {});
    if (fail_) return std::unexpected("the file is not a PDF or is damaged");
    // Two pages make pdf_text ask for pages 1 and 2.
    return tools::PdfDocInfo{2, {}};
  }
  std::expected<std::vector<tools::PageText>, std::string> extract_pages(
      const std::filesystem::path&, std::span<const std::uint32_t> pages) const override {
    std::vector<tools::PageText> out;
    // The text repeats the number asked for, so the joined result shows both the numbering and the
    // order.
    for (auto p : pages) out.emplace_back(p, "page " + std::to_string(p));
    return out;
  }
  std::expected<std::vector<tools::RenderedPage>, std::string> render_pages(const std::filesystem::path&,
                                                                            std::span<const std::uint32_t>,
                                                                            double) const override {
    return std::unexpected("no");
  }
  std::filesystem::path seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  unsigned mode() const { return mode_; }
  std::string content() const { return content_; }

 private:
  bool fail_;
  mutable std::mutex mu_;
  mutable std::filesystem::path seen_;
  mutable unsigned mode_ = 0;
  mutable std::string content_;
};

class FailingRandom : public core::RandomSource {
 public:
  // Fails on every call, so no random file name can be drawn.
  std::expected<void, core::IoError> fill(std::span<std::byte>) override {
    return std::unexpected(core::IoError::from_errno(EIO));
  }
};

// Throws if the path does not exist, so a passing check also shows that the folder itself was left
// in place.
bool empty_folder(const std::filesystem::path& p) { return std::filesystem::is_empty(p); }

TEST(PdfBytesText, StagesAPrivateFileAndAlwaysRemovesIt) {
  TempDir dir;
  // The test creates neither level, so the first round covers making the folder and the second
  // covers finding it there.
  const auto staging = dir.path() / "data" / ".import-staging";
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "engine fails" : "engine reads");
    StagedEngine engine(fail);
    auto text = pdf_bytes_text(engine, "%PDF-1.4 bytes", staging);
    if (fail) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), "the file is not a PDF or is damaged");
    } else {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, "page 1\n\npage 2");
    }
    EXPECT_EQ(engine.seen().parent_path(), staging);
    const std::string name = engine.seen().filename().string();
    // 7 characters of "import-", 32 hex digits from 16 random bytes and 4 of ".pdf" make 43.
    ASSERT_EQ(name.size(), 43u) << name;
    EXPECT_TRUE(name.starts_with("import-") && name.ends_with(".pdf")) << name;
    EXPECT_EQ(name.substr(7, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(engine.mode(), 0600u);
    EXPECT_EQ(engine.content(), "%PDF-1.4 bytes");
    // Holds in both rounds: the staged file goes whether or not the engine could read it.
    EXPECT_TRUE(empty_folder(staging));
    struct stat st {};
    ASSERT_EQ(::stat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // A fresh engine, so that an empty seen() proves it was not called when the name could not be
  // drawn.
  StagedEngine engine(false);
  FailingRandom no_random;
  auto refused = pdf_bytes_text(engine, "%PDF-", staging, no_random);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not stage the PDF for reading: ")) << refused.error();
  EXPECT_TRUE(engine.seen().empty());

  // A regular file stands where the folder should be. mkdir reports EEXIST, which is let through,
  // and opening the path as a directory then fails.
  std::ofstream(dir.path() / "a-file") << "x";
  auto blocked = pdf_bytes_text(engine, "%PDF-", dir.path() / "a-file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("could not stage the PDF for reading: ")) << blocked.error();
}

TEST(PdfText, RealDocumentsThroughThePdfEngine) {
  auto engine = tools::pdf::default_engine();
  // Stops here with the engine's own reason, since nothing below can run without it.
  ASSERT_FALSE(engine->unavailable()) << *engine->unavailable();
  TempDir dir;
  const auto staging = dir.path() / ".import-staging";

  auto two = pdf_bytes_text(*engine, tools::testpdf::make({{.lines = {"First page"}}, {.lines = {"Second page"}}}),
                            staging);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, "First page\n\nSecond page");

  // A page with an image and no lines is a successful read with blank text, not an error.
  auto scanned = pdf_bytes_text(*engine, tools::testpdf::make({{.lines = {}, .images = 1}}), staging);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(blank(*scanned)) << *scanned;

  const std::string whole = tools::testpdf::make({{.lines = {"Some text"}}});
  // The first 40 bytes alone must give an error, and the staged copy must still be removed.
  auto damaged = pdf_bytes_text(*engine, std::string_view(whole).substr(0, 40), staging);
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(empty_folder(staging));
}

}  // namespace
}  // namespace veltrani::notes::attach_import
