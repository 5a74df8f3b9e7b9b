// The job context, web_fetch_pdf against a loopback site, and the three
// inspection tools over the real engine.
#include <gtest/gtest.h>

#include <set>

#include "fakes/web_site.h"
#include "platform/rt/runtime.h"
#include "tools/pdf/pdf_tools.h"
#include "tools/pdf/testing/test_pdf.h"
#include "tools/pdf/testing/test_support.h"
#include "tools/pdf/web_fetch_pdf.h"

namespace veltrani::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Content of another kind yields a marker, so a comparison fails with a readable message instead
// of dereferencing null.
std::string text_of(const ToolOutcome& o) {
  if (auto* t = std::get_if<ToolContent::Text>(&o.content.value)) return t->text;
  return "<not text>";
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Gives each test its own temporary folder, a job context over that folder with the default
// engine, and a runtime on which tools are run to completion.
class PdfToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function before `ctx_` is set, so a derived SetUp must check
    // IsSkipped() before using the context.
    if (std::getenv("VELTRANI_PDF_CHILD")) GTEST_SKIP() << "child run for the loader tests";
    ctx_ = PdfJobContext::create(dir_.path(), pdf::default_engine(), HostGuard(true));
  }
  // Blocks until the tool finishes, handing it a fresh cancellation token that nothing here
  // cancels.
  ToolOutcome run(Tool& tool, Json args) {
    return runtime_.block_on(tool.execute(std::move(args), ToolContext{rt::CancellationToken()}));
  }

  rt::Runtime runtime_{1, 1};
  // Declared before `ctx_`, so the fixture lets go of its context before the folder object is
  // destroyed.
  TempDir dir_;
  std::shared_ptr<const PdfJobContext> ctx_;
};

TEST(FetchPdfNormalize, IsLexical) {
  // The paths are handled as text and need not exist. A ".." with nothing left to remove is
  // dropped, for absolute and relative paths alike, and a trailing slash goes too.
  const std::pair<fs::path, fs::path> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/../../x", "/x"}, {"a/../../b", "b"}, {"/a/b/", "/a/b"}, {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fetch_pdf::normalize(in), want) << in;
}

// Fills a buffer with a0, a1, a2 and so on, starting over on each call, which makes the random
// part of a file name predictable: four bytes read as "a0a1a2a3".
class FixedRandom : public core::RandomSource {
 public:
  std::expected<void, core::IoError> fill(std::span<std::byte> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte(0xa0 + i);
    return {};
  }
};

TEST(FetchPdfSlug, FromTheLastPathSegment) {
  FixedRandom random;
  // In the first row the percent escape is not decoded: "%", "(", ")" and "." each become a dash,
  // and the upper-case ".PDF" stays as part of the name. Lower-case ".pdf" endings are removed,
  // repeated ones included. Outer dashes and the query go, underscores stay, an empty last segment
  // becomes "download", and 70 letters are cut to 60.
  const std::pair<std::string, std::string> cases[] = {
      {"https://x.org/papers/Report%20(2020).PDF", "report-20-2020--pdf-a0a1a2a3.pdf"},
      {"https://x.org/dir/", "download-a0a1a2a3.pdf"},
      {"https://x.org", "download-a0a1a2a3.pdf"},
      {"https://x.org/a.pdf.pdf", "a-a0a1a2a3.pdf"},
      {"https://x.org/--My_File--.pdf?q=1", "my_file-a0a1a2a3.pdf"},
      {"https://x.org/" + std::string(70, 'a'), std::string(60, 'a') + "-a0a1a2a3.pdf"},
  };
  for (const auto& [url, want] : cases) {
    auto parsed = Url::parse(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(fetch_pdf::slug_filename(*parsed, random), want) << url;
  }
}

TEST_F(PdfToolsTest, ScopedPathConfinesToTheJobFolder) {
  const auto inside = write_file(dir_.path() / "a.pdf", "x");
  TempDir other;
  const auto outside = write_file(other.path() / "b.pdf", "x");
  // The link lies inside the folder but its target does not, so a check of the path text alone
  // would accept it.
  fs::create_symlink(outside, dir_.path() / "link.pdf");
  const std::string kOutside = "path must stay inside this job's download dir";
  struct Case {
    std::string path;
    std::string error;  // empty: resolves to `inside`
  };
  // "./sub/../a.pdf" resolves although no "sub" exists, because the dots are removed from the text
  // first. "sub/../../nope.pdf" leaves the folder and gets the confinement error, not "file not
  // found", so the answer does not tell whether an outside file exists.
  const Case cases[] = {
      {"a.pdf", ""},
      {inside.string(), ""},
      {"./sub/../a.pdf", ""},
      {"../../etc/passwd", kOutside},
      {outside.string(), kOutside},
      {"link.pdf", kOutside},
      {"nope.pdf", "file not found: nope.pdf"},
      {"sub/../../nope.pdf", kOutside},
  };
  for (const auto& c : cases) {
    auto got = ctx_->scoped_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << text_of(got.error());
      // The result is a fully resolved path; `inside` itself would differ if the temporary folder
      // were reached through a link.
      EXPECT_EQ(*got, fs::canonical(inside));
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().is_error);
      EXPECT_EQ(text_of(got.error()), c.error) << c.path;
    }
  }
}

// Adds a local web site and a fetch tool bound to the fixture's context, so that downloads land in
// `dir_`.
class WebFetchPdfTest : public PdfToolsTest {
 protected:
  void SetUp() override {
    PdfToolsTest::SetUp();
    // A skip in the base SetUp ends only that function; without this check the tool would be built
    // on a null context.
    if (IsSkipped()) return;
    ASSERT_TRUE(site_.ok());
    tool_ = std::make_shared<WebFetchPdfTool>(ctx_);
  }
  // `target` is appended directly to the base URL and so must start with a slash.
  ToolOutcome fetch(const std::string& target) { return run(*tool_, Json{{"url", site_.base_url() + target}}); }
  static fakes::Page pdf_page(std::string body, std::string type = "application/pdf") {
    fakes::Page page;
    page.headers = {{"Content-Type", std::move(type)}};
    page.body = std::move(body);
    return page;
  }

  fakes::WebSite site_;
  std::shared_ptr<WebFetchPdfTool> tool_;
};

TEST_F(WebFetchPdfTest, SavesAndTriages) {
  // 45 pages carry an image and one does not, so 45 of the 46 are flagged. The mean text length is
  // (45 * 4 + 5) / 46, about 4.02, reported as 4.
  std::vector<testpdf::Page> pages(45, testpdf::Page{.lines = {"text"}, .images = 1});
  pages.push_back({.lines = {"plain"}});
  // The content type does not say PDF, so the ".pdf" ending of the URL has to be enough; "/paper"
  // in the next test has neither and is refused.
  site_.set("/papers/Big%20Paper.pdf", pdf_page(testpdf::make(pages), "application/octet-stream"));
  auto out = fetch("/papers/Big%20Paper.pdf");
  ASSERT_FALSE(out.is_error) << text_of(out);
  const auto saved = files_in(dir_.path());
  ASSERT_EQ(saved.size(), 1u);
  const std::string name = *saved.begin();
  // The random part differs between runs, so the name is checked by its parts: 12 characters of
  // prefix, 8 hex digits and 4 of extension.
  EXPECT_TRUE(name.starts_with("big-20paper-") && name.ends_with(".pdf") && name.size() == 12 + 8 + 4) << name;
  const std::string path = (dir_.path() / name).string();
  const std::string source = site_.base_url() + "/papers/Big%20Paper.pdf";
  std::string first30;
  // The text lists the first 30 flagged pages and counts the other 15, while the details below
  // carry all 45.
  for (int i = 1; i <= 30; ++i) first30 += (i > 1 ? ", " : "") + std::to_string(i);
  EXPECT_EQ(text_of(out), "Saved: " + path + "\nSource: " + source + "\nPages: 46 (long)\nMean text per page: 4 chars" +
                              "\nFlagged pages (math- or image-heavy): " + first30 + " (+15 more)");
  EXPECT_EQ(out.details["path"], path);
  EXPECT_EQ(out.details["source"], source);
  EXPECT_EQ(out.details["pages"], 46);
  EXPECT_EQ(out.details["sizeClass"], "long");
  EXPECT_EQ(out.details["meanTextLen"], 4);
  EXPECT_EQ(out.details["flaggedPages"].size(), 45u);
  // Checks that the details keep insertion order rather than sorting their keys, since
  // "flaggedPages" would sort before "path".
  EXPECT_EQ(out.details.begin().key(), "path");

  const auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/pdf,*/*;q=0.8");
  EXPECT_EQ(requests[0].header("User-Agent"), "veltrani-research-tools");
}

TEST_F(WebFetchPdfTest, RefusalsLeaveNoFileBehind) {
  const std::string small = testpdf::make({{.lines = {"x"}}});
  // A valid PDF, refused because neither the content type nor the URL names one.
  site_.set("/paper", pdf_page(small, "application/octet-stream"));
  site_.set("/junk.pdf", pdf_page("%PDF-1.4 but nothing else of a PDF"));
  site_.set("/empty.pdf", pdf_page(""));
  fakes::Page missing = pdf_page("gone");
  missing.status = 404;
  site_.set("/missing.pdf", missing);
  const std::string base = site_.base_url();
  struct Case {
    std::string url;
    std::string want;  // prefix of the error
  };
  const Case cases[] = {
      {base + "/paper", "not a PDF (content-type \"application/octet-stream\")"},
      {base + "/junk.pdf", "the download is not a readable PDF: the file is not a PDF or is damaged"},
      {base + "/empty.pdf", "the download from " + base + "/empty.pdf was empty"},
      {base + "/missing.pdf", "download failed for " + base + "/missing.pdf: HTTP 404"},
      {"not a url", "invalid URL: not a url"},
      {"ftp://example.org/a.pdf",
       "unsupported URL scheme \"ftp\" in ftp://example.org/a.pdf — only http and https work"},
  };
  // The message has to match in full, not just at its start.
  for (const auto& c : cases) {
    auto out = run(*tool_, Json{{"url", c.url}});
    EXPECT_TRUE(out.is_error) << c.url;
    EXPECT_EQ(text_of(out), c.want);
  }
  // A missing "url" argument is reported like an empty one.
  EXPECT_EQ(text_of(run(*tool_, Json::object())), "invalid URL: ");
  // Checked once after all the refusals, so a file left by any of them fails the test.
  EXPECT_TRUE(files_in(dir_.path()).empty());
}

TEST_F(WebFetchPdfTest, TheCapIsTwentyFiveMebibytes) {
  // Padding moves the xref, whose offset then takes more digits: settle in two steps.
  std::size_t padding = fetch_pdf::kDownloadCap - testpdf::make({{.lines = {"padded"}}}).size();
  // Subtracts the overshoot of the first attempt. Just the startxref number grows with the
  // padding, as the entries of the xref table have a fixed width of ten digits.
  padding -= testpdf::make({{.lines = {"padded"}}}, {.padding = padding}).size() - fetch_pdf::kDownloadCap;
  const std::string exact = testpdf::make({{.lines = {"padded"}}}, {.padding = padding});
  ASSERT_EQ(exact.size(), fetch_pdf::kDownloadCap);
  site_.set("/exact.pdf", pdf_page(exact));
  // One byte over the cap with no declared length, so the excess can be noticed only while the
  // body is read.
  fakes::Page over = pdf_page(exact + " ");
  over.declare_length = false;
  site_.set("/over.pdf", over);
  // The opposite case: a tiny body with a declared length one over the cap, refused with a message
  // about the declared size.
  fakes::Page announced = pdf_page("small");
  announced.claimed_length = fetch_pdf::kDownloadCap + 1;
  site_.set("/announced.pdf", announced);

  auto ok = fetch("/exact.pdf");
  EXPECT_FALSE(ok.is_error) << text_of(ok);
  EXPECT_EQ(ok.details["pages"], 1);
  EXPECT_EQ(text_of(fetch("/over.pdf")),
            "PDF too large: the downloaded body exceeds the 25 MB cap (" + site_.base_url() + "/over.pdf)");
  EXPECT_EQ(text_of(fetch("/announced.pdf")),
            "PDF too large: the declared size exceeds the 25 MB cap (" + site_.base_url() + "/announced.pdf)");
  // The one file is the download of exactly the cap; the two refused ones left nothing.
  EXPECT_EQ(files_in(dir_.path()).size(), 1u);
}

TEST_F(WebFetchPdfTest, NeverWritesThroughALinkPlantedInTheFolder) {
  // With fixed randomness every name the tool draws is taken by a link that
  // leads out of the folder: the write must fail rather than follow it.
  FixedRandom fixed;
  // Shares the folder and engine of the fixture and replaces just the random source.
  auto ctx = PdfJobContext::create(dir_.path(), ctx_->engine, HostGuard(true), fixed);
  WebFetchPdfTool tool(ctx);
  TempDir other;
  const auto victim = write_file(other.path() / "victim", "untouched");
  // This is the name the tool derives for "/x.pdf" from the fixed bytes a0 to a3.
  fs::create_symlink(victim, dir_.path() / "x-a0a1a2a3.pdf");
  site_.set("/x.pdf", pdf_page(testpdf::make({{.lines = {"x"}}})));
  auto out = run(tool, Json{{"url", site_.base_url() + "/x.pdf"}});
  EXPECT_TRUE(out.is_error);
  // "File exists" is the system's text for an exclusive create that finds the name taken, even by
  // a link.
  EXPECT_EQ(text_of(out), "could not save the PDF: File exists");
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "untouched");

  // With real randomness two downloads of one URL get two files.
  auto first = fetch("/x.pdf");
  auto second = fetch("/x.pdf");
  ASSERT_FALSE(first.is_error || second.is_error) << text_of(first) << text_of(second);
  EXPECT_NE(first.details["path"], second.details["path"]);
}

// Puts a three-page "doc.pdf" in the job folder. Its short lines are what the expected texts, line
// numbers and character counts of the tests below are built on.
class InspectToolsTest : public PdfToolsTest {
 protected:
  void SetUp() override {
    PdfToolsTest::SetUp();
    if (IsSkipped()) return;
    write_file(dir_.path() / "doc.pdf",
               testpdf::make({{.lines = {"alpha", "(1) first"}}, {.lines = {"beta", "l2", "l3", "l4", "hit", "l6"}},
                              {.lines = {"gamma"}}}));
  }
};

TEST_F(InspectToolsTest, Extract) {
  PdfExtractTool tool(ctx_);
  struct Case {
    Json args;
    std::string want;
    bool error = false;
  };
  // Lines within a page are separated by "\r\n", as the engine returns them, and the pages by a
  // plain "\n".
  const std::string all =
      "--- Page 1 ---\nalpha\r\n(1) first\n--- Page 2 ---\nbeta\r\nl2\r\nl3\r\nl4\r\nhit\r\nl6\n--- Page 3 ---\ngamma";
  // A "pages" value that is not a string counts as absent and selects all pages, whereas an empty
  // string selects none and is not an error. "3-4" is cut to the last page, 3, and a part that
  // cannot be parsed is an error.
  const Case cases[] = {
      {{{"path", "doc.pdf"}}, all},
      {{{"path", "doc.pdf"}, {"pages", 7}}, all},
      {{{"path", "doc.pdf"}, {"pages", ""}}, "no pages selected"},
      {{{"path", "doc.pdf"}, {"pages", "3-4"}}, "--- Page 3 ---\ngamma"},
      {{{"path", "doc.pdf"}, {"pages", "x"}}, "invalid page spec part: \"x\"", true},
      {{{"path", "../doc.pdf"}}, "path must stay inside this job's download dir", true},
      {{{"path", "none.pdf"}}, "file not found: none.pdf", true},
  };
  for (const auto& c : cases) {
    auto out = run(tool, c.args);
    EXPECT_EQ(out.is_error, c.error) << c.args.dump();
    EXPECT_EQ(text_of(out), c.want) << c.args.dump();
  }
}

TEST_F(InspectToolsTest, SearchIsLiteralWithContext) {
  PdfSearchTool tool(ctx_);
  struct Case {
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"path", "doc.pdf"}, {"query", "(1)"}, {"context", 0}}, "Page 1, line 2:\n>>> (1) first"},
      {{{"path", "doc.pdf"}, {"query", "HIT"}, {"context", 2.0}},
       "Page 2, line 5:\n    l2\n    l3\n    l4\n>>> hit\n    l6"},
      {{{"path", "doc.pdf"}, {"query", "HIT"}, {"context", 1}}, "Page 2, line 5:\n    l4\n>>> hit\n    l6"},
      {{{"path", "doc.pdf"}, {"query", "zzz"}}, "no matches found"},
  };
  for (const auto& c : cases) {
    auto out = run(tool, c.args);
    EXPECT_FALSE(out.is_error) << c.args.dump();
    EXPECT_EQ(text_of(out), c.want) << c.args.dump();
  }
}

TEST_F(InspectToolsTest, InfoListsSignals) {
  PdfInfoTool tool(ctx_);
  auto out = run(tool, {{"path", (dir_.path() / "doc.pdf").string()}});
  ASSERT_FALSE(out.is_error) << text_of(out);
  // Line breaks count as two characters: page 1 has 5 + 2 + 9 = 16 and page 2 has 15 letters and
  // digits plus five breaks, 25. The mean of 16, 25 and 5 is 15.33, shown as 15.
  EXPECT_EQ(text_of(out),
            "Pages: 3 (short)\nMean text per page: 15 chars\nPer-page signals:\n"
            "  page 1: 16 chars, 0 images, math 0.0000\n"
            "  page 2: 25 chars, 0 images, math 0.0000\n"
            "  page 3: 5 chars, 0 images, math 0.0000");
  EXPECT_EQ(out.details.dump(), R"({"pages":3,"sizeClass":"short","meanTextLen":15,"flaggedPages":[]})");
}

TEST_F(InspectToolsTest, LongOutputsAreCapped) {
  // 30 pages of 30 lines of 60 letters make 54,000 characters, well past the cap of 40,000. The
  // search for "w" hits each line, so its output is too long as well.
  std::vector<testpdf::Page> pages(30, testpdf::Page{.lines = std::vector<std::string>(30, std::string(60, 'w'))});
  write_file(dir_.path() / "long.pdf", testpdf::make(pages));
  PdfExtractTool extract(ctx_);
  auto out = run(extract, {{"path", "long.pdf"}});
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_TRUE(text_of(out).ends_with("\n[content truncated at 40000 characters]"));
  PdfSearchTool search(ctx_);
  out = run(search, {{"path", "long.pdf"}, {"query", "w"}});
  EXPECT_TRUE(text_of(out).ends_with("\n[content truncated at 40000 characters]"));
}

TEST_F(InspectToolsTest, AForgedPageCountCostsNoMemory) {
  // Two billion pages claimed, one present: the tools must not build a list
  // of every claimed page number before the first missing page stops them.
  write_file(dir_.path() / "forged.pdf", testpdf::make({{.lines = {"only page"}}}, {.claimed_count = 2000000000}));
  PdfInfoTool info(ctx_);
  auto out = run(info, {{"path", "forged.pdf"}});
  ASSERT_FALSE(out.is_error) << text_of(out);
  // The claimed count is reported as it stands, and the missing pages do not make the tool fail.
  EXPECT_EQ(out.details["pages"], 2000000000);
  PdfSearchTool search(ctx_);
  // Page 1 contains the word, yet the failure on page 2 replaces the whole result; no partial hits
  // are returned.
  EXPECT_EQ(text_of(run(search, {{"path", "forged.pdf"}, {"query", "only"}})),
            "page 2 could not be loaded: a page is missing or its content is damaged");
  PdfExtractTool extract(ctx_);
  // Asking for page 1 alone does not touch the missing pages, so it succeeds where "all" fails.
  EXPECT_EQ(text_of(run(extract, {{"path", "forged.pdf"}, {"pages", "1"}})), "--- Page 1 ---\nonly page");
  EXPECT_EQ(text_of(run(extract, {{"path", "forged.pdf"}, {"pages", "all"}})),
            "page 2 could not be loaded: a page is missing or its content is damaged");
}

// Reports five pages of which the third cannot be loaded: `info` stops
// reading at it (two signals), `extract_pages` fails only when asked for it.
class DamagedThirdPageEngine final : public PdfEngine {
 public:
  std::string debug() const override { return "damaged third page"; }
  std::expected<void, std::string> probe(const fs::path&) const override { return {}; }
  std::expected<PdfDocInfo, std::string> info(const fs::path&) const override {
    // Five pages but two signals, so a tool that took the number of signals for the page count
    // would miss pages 4 and 5.
    return PdfDocInfo{5, {{.page = 1, .text_len = 3}, {.page = 2, .text_len = 3}}};
  }
  std::expected<std::vector<PageText>, std::string> extract_pages(const fs::path&,
                                                                  std::span<const std::uint32_t> pages) const override {
    std::vector<PageText> out;
    for (auto n : pages) {
      // The error discards pages already gathered, so a request that includes page 3 yields no
      // text at all.
      if (n == 3) return std::unexpected(std::string("page 3 could not be loaded"));
      out.emplace_back(n, "p" + std::to_string(n));
    }
    return out;
  }
  std::expected<std::vector<RenderedPage>, std::string> render_pages(const fs::path&, std::span<const std::uint32_t>,
                                                                     double) const override {
    return std::unexpected(std::string("not rendered here"));
  }
};

TEST_F(PdfToolsTest, ExtractReachesPagesPastAnUnreadableOne) {
  // The file has to exist for its path to be accepted, but this engine does not read what is in
  // it.
  write_file(dir_.path() / "damaged.pdf", "%PDF-1.4\n");
  auto ctx = PdfJobContext::create(dir_.path(), std::make_shared<DamagedThirdPageEngine>());
  PdfExtractTool extract(ctx);
  // Selections are limited by the page count of 5: "5-9" shrinks to page 5 and "6" selects
  // nothing. "1,5" and "4-5" avoid page 3 and succeed, while "all" includes it and fails.
  const std::pair<const char*, const char*> cases[] = {
      {"1,5", "--- Page 1 ---\np1\n--- Page 5 ---\np5"},
      {"4-5", "--- Page 4 ---\np4\n--- Page 5 ---\np5"},
      {"5-9", "--- Page 5 ---\np5"},
      {"6", "no pages selected"},
      {"all", "page 3 could not be loaded"},
  };
  for (const auto& [pages, want] : cases) {
    EXPECT_EQ(text_of(run(extract, {{"path", "damaged.pdf"}, {"pages", pages}})), want) << pages;
  }
  PdfSearchTool search(ctx);
  // Search has no page selection, so it runs into page 3.
  EXPECT_EQ(text_of(run(search, {{"path", "damaged.pdf"}, {"query", "p"}})), "page 3 could not be loaded");
}

TEST(PdfToolSchemas, NamesAndArguments) {
  auto ctx = PdfJobContext::create("/tmp", std::make_shared<StubPdfEngine>("c", "m"));
  // Compares the serialized text, so the order of the keys is part of what is checked.
  EXPECT_EQ(PdfInfoTool(ctx).input_schema().dump(),
            R"({"type":"object","properties":{"path":{"type":"string","description":"The local path returned by web_fetch_pdf."}},"required":["path"],"additionalProperties":false})");
  EXPECT_EQ(PdfSearchTool(ctx).input_schema()["properties"]["context"].dump(),
            R"({"type":"integer","minimum":0,"description":"Context lines around each hit (default 3)."})");
  EXPECT_EQ(PdfSearchTool(ctx).input_schema()["required"].dump(), R"(["path","query"])");
  EXPECT_EQ(WebFetchPdfTool(ctx).timeout(), std::chrono::seconds(75));
}

}  // namespace
}  // namespace veltrani::tools
