/*
 * Drives the PDF reader's tools against two kinds of engine: the default one reading small
 * generated PDFs, and a fake whose page text, failures and thrown errors a test can set. A fixture
 * holds one job context, one reader state and one batch for the length of a test. Single calls go
 * through run_tool_call and fill that shared batch, while whole replies go through run_batch,
 * which is given none. Tests then compare exact result texts and look at which pages the state
 * lists as consulted or read. State carries over between calls in a test, so a test that changes
 * the engine or its text must also reset whatever it does not want kept.
 */
#include "agents/subagents/pdfreader_tools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>

#include "agents/subagents/testing/fake_pdf_engine.h"
#include "agents/subagents/testing/test_support.h"
#include "core/timefmt.h"
#include "tools/pdf/testing/test_pdf.h"

namespace veltrani::agents::subagents::pdfreader {
namespace {

using core::Json;
using testing::FakePdfEngine;

// Turns base64 back into bytes so that tests can compare image data. OpenSSL yields three bytes
// for every four characters, so a buffer as long as the text is large enough, and a negative
// return for malformed input gives an empty string.
std::string decode64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  // The block decoder keeps the zero bytes the padding stands for.
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "Zg==" the decoder reports 3 bytes and the padding is 2, which leaves the single byte "f".
  // The comparison keeps the unsigned subtraction from wrapping when decoding failed and the
  // string is already empty.
  out.resize(out.size() >= pad ? out.size() - pad : 0);
  return out;
}

// Reads width and height through libpng's simplified API, which needs just the header and decodes
// no pixels. Bytes that are not a PNG give {0, 0}, so a bad render shows up as a failed size
// comparison.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  png_image image{};
  // libpng refuses an image structure whose version field is not set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {0, 0};
  std::pair<std::uint32_t, std::uint32_t> size{image.width, image.height};
  png_image_free(&image);
  return size;
}

// Pages of one line each: "needle {n}" on every page.
std::string needle_pdf(std::size_t pages) {
  std::vector<tools::testpdf::Page> out;
  for (std::size_t p = 1; p <= pages; ++p) out.push_back({{fmt::format("needle {}", p)}});
  return tools::testpdf::make(out);
}

// Each test gets a fresh state and batch, but calls within a test share them: page sets grow,
// images pile up and the text kept by a search stays until it is reset.
class PdfToolsTest : public testing::JobsFixture {
 protected:
  PdfToolsTest() {
    // The record is saved under the same id that the context below carries, and tests read the
    // job's activity lines back by that id.
    auto saved = jobs->save(store::JobRecord::create("job_t", "pdf", "chat_1", "call_1", core::timefmt::now_iso()));
    EXPECT_TRUE(saved);
    ctx = std::make_shared<JobCtx>("job_t", "chat_1", deps(), rt::CancellationToken());
    state->path = "att_1/doc.pdf";
  }

  // Writes the bytes over the same doc.pdf each time and takes the page count from the engine
  // itself. Page sets and kept search text are left alone. A failed ASSERT here leaves this helper
  // but not the calling test, which goes on with the old page count.
  void use_real(const std::string& bytes) {
    const auto file = dir.path() / "doc.pdf";
    store::testing::write_file(file, bytes);
    state->pdf = tools::pdf::default_engine();
    state->resolved = file;
    auto info = state->pdf->info(file);
    ASSERT_TRUE(info) << info.error();
    state->page_count = info->page_count;
  }
  // Hands the fake back while the state holds it too, so a test can change text, failures or
  // exceptions between calls and the next call sees the change.
  std::shared_ptr<FakePdfEngine> use_fake(std::uint32_t pages) {
    auto fake = std::make_shared<FakePdfEngine>(pages);
    state->pdf = fake;
    state->resolved = "/fake.pdf";
    state->page_count = pages;
    return fake;
  }

  // Blocks until the call's task is done, so a test can inspect state and batch straight after it
  // returns. Images and notes land in the fixture's batch and stay there until cleared.
  CallResult call(std::string name, Json args = Json::object()) {
    return rt.block_on(run_tool_call(ctx, state, batch, std::move(name), std::move(args)));
  }
  // Passes no batch, so images show up in the returned messages and not in the fixture's batch.
  std::vector<engine::Message> run(std::vector<engine::ToolCall> calls) {
    return rt.block_on(run_batch(ctx, state, std::move(calls)));
  }
  // The state keeps its pages in a std::set, so both helpers give ascending page numbers without
  // duplicates, whatever order the calls named them in.
  std::vector<std::uint32_t> consulted() const { return {state->consulted.begin(), state->consulted.end()}; }
  std::vector<std::uint32_t> read() const { return {state->read.begin(), state->read.end()}; }

  std::shared_ptr<JobCtx> ctx;
  std::shared_ptr<PdfReaderState> state = std::make_shared<PdfReaderState>();
  std::shared_ptr<ToolBatch> batch = std::make_shared<ToolBatch>();
};

TEST(PdfToolDefs, NamesDescriptionsAndSchemasInOrder) {
  const auto defs = tool_defs();
  ASSERT_EQ(defs.size(), 4u);
  const std::vector<std::pair<std::string, std::size_t>> want = {
      {"pdf_info", 126}, {"pdf_extract", 65}, {"pdf_search", 117}, {"pdf_render", 146}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(defs[i].name, want[i].first);
    // Sizes are in bytes, so the dash in the render description counts as three.
    EXPECT_EQ(defs[i].description.size(), want[i].second) << defs[i].name;
  }
  EXPECT_EQ(defs[3].description,
            "Rasterize pages and LOOK at them (max 6 pages per call; dpi 72\u2013300, default 150). The images arrive "
            "in the next message, labeled by page number.");
  // Comparing the compact dump as text also fixes the key order, which a comparison of parsed
  // objects could miss.
  EXPECT_EQ(core::dump_compact(defs[0].input_schema).value(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(core::dump_compact(defs[1].input_schema).value(),
            R"({"type":"object","properties":{"pages":{"type":"string","description":"Page spec, 1-based."}},)"
            R"("required":["pages"]})");
  EXPECT_EQ(core::dump_compact(defs[2].input_schema).value(),
            R"({"type":"object","properties":{"query":{"type":"string"},"literal":{"type":"boolean"},)"
            R"("context":{"type":"integer","description":"Context lines around each hit (default 3)."}},)"
            R"("required":["query"]})");
  EXPECT_EQ(core::dump_compact(defs[3].input_schema).value(),
            R"({"type":"object","properties":{"pages":{"type":"string","description":"Page spec, 1-based."},)"
            R"("dpi":{"type":"number"}},"required":["pages"]})");
}

TEST_F(PdfToolsTest, InfoNamesTheSizeClassAndListsAtMostAHundredPages) {
  struct Case {
    std::size_t pages;
    std::string head;
  };
  // The counts sit on both sides of each limit: 10 is the last short document, 11 the first medium
  // one, 40 the last medium one and 41 the first long one.
  const std::vector<Case> cases = {
      {10, "att_1/doc.pdf \u2014 10 pages (short), mean text length "},
      {11, "att_1/doc.pdf \u2014 11 pages (medium), mean text length "},
      {40, "att_1/doc.pdf \u2014 40 pages (medium), mean text length "},
      {41, "att_1/doc.pdf \u2014 41 pages (long), mean text length "},
  };
  for (const auto& c : cases) {
    use_real(needle_pdf(c.pages));
    auto out = call("pdf_info");
    EXPECT_FALSE(out.is_error) << out.text;
    EXPECT_TRUE(out.text.starts_with(c.head)) << out.text.substr(0, 120);
    EXPECT_NE(out.text.find(fmt::format("\npage {}: ", c.pages)), std::string::npos);
  }
  // A triage readout is not reading: after four documents no page counts as consulted.
  EXPECT_TRUE(state->consulted.empty());

  // With 101 pages the list stops at page 100, and the closing line counts the one left out.
  use_real(needle_pdf(101));
  auto out = call("pdf_info");
  EXPECT_NE(out.text.find("\npage 100: "), std::string::npos);
  EXPECT_EQ(out.text.find("\npage 101: "), std::string::npos);
  EXPECT_TRUE(out.text.ends_with(" images, math 0.00\n\u2026 and 1 more pages (search to locate content)\n"))
      << out.text.substr(out.text.size() - 200);

  // A third of the text mathematical shows as 0.33.
  auto fake = use_fake(1);
  // The sum sign takes three bytes in UTF-8, so the text is 5 long in bytes but has 3 characters.
  // The length is reported as 5, while the math share is one character in three, 0.33.
  fake->text = [](std::uint32_t) { return std::string("\u2211ab"); };
  EXPECT_EQ(call("pdf_info").text,
            "att_1/doc.pdf \u2014 1 pages (short), mean text length 5 chars.\npage 1: 5 chars, 0 images, math 0.33\n");
}

TEST_F(PdfToolsTest, ExtractCapsAtTwentyFourThousandScalarValues) {
  auto fake = use_fake(2);
  // "--- Page 1 ---\n" is 15 scalar values; the rest two-byte letters.
  for (std::size_t total : {std::size_t{24000}, std::size_t{24001}}) {
    // Captures the total by value because the fake keeps this function after the loop ends; the
    // last version, for 24001, also serves the "all" call below. Page 1 has total - 15 letters, so
    // header and text together come to exactly the total.
    fake->text = [total](std::uint32_t p) {
      std::string t;
      for (std::size_t i = 0; i < (p == 1 ? total - 15 : 3); ++i) t += "\u00e9";
      return t;
    };
    auto one = call("pdf_extract", Json{{"pages", "1"}});
    ASSERT_FALSE(one.is_error);
    std::string whole = "--- Page 1 ---\n";
    for (std::size_t i = 0; i < total - 15; ++i) whole += "\u00e9";
    if (total == 24000) {
      EXPECT_EQ(one.text, whole);
    } else {
      // Dropping one two-byte letter brings 24001 scalar values down to 24000. A cap counted in
      // bytes would cut the text at about half that length.
      whole.resize(whole.size() - 2);
      EXPECT_EQ(one.text, whole + "\n[output capped at 24,000 characters \u2014 narrow the page spec to read further]");
    }
  }
  // Pages behind the cap still count.
  auto both = call("pdf_extract", Json{{"pages", "all"}});
  EXPECT_TRUE(both.text.ends_with("narrow the page spec to read further]"));
  EXPECT_EQ(read(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(consulted(), read());
}

TEST_F(PdfToolsTest, BadArgumentsFallBackAndBadSpecsAreErrors) {
  auto fake = use_fake(3);
  // A part that cannot be parsed is an error quoting that part, unlike the non-string value below,
  // which is treated as an empty list and succeeds with no text.
  EXPECT_EQ(call("pdf_extract", Json{{"pages", "x-2"}}), (CallResult{"invalid page spec part: \"x-2\"", true}));
  // An empty or missing page list selects nothing.
  EXPECT_EQ(call("pdf_extract", Json{{"pages", 3}}), (CallResult{"", false}));
  EXPECT_EQ(call("pdf_render", Json::object()),
            (CallResult{"Rendered 0 page(s) \u2014 the images follow, labeled by page number.", false}));
  EXPECT_TRUE(batch->images.empty());
  EXPECT_TRUE(state->read.empty());
  EXPECT_EQ(call("pdf_read", Json::object()), (CallResult{"Unknown tool: pdf_read.", true}));
  // The activity line is written before the name is looked up, so even an unknown tool leaves one.
  EXPECT_EQ(activities("job_t").back(), "running pdf_read");

  // From here the fake throws; the exception must come back as an error result with its message
  // instead of escaping the task.
  fake->throws = "boom";
  EXPECT_EQ(call("pdf_info"), (CallResult{"background task failed: boom", true}));
  EXPECT_EQ(call("pdf_extract", Json{{"pages", "1"}}), (CallResult{"background task failed: boom", true}));
}

TEST_F(PdfToolsTest, SearchShowsFortyHitsAndConsultsTheirPagesOnly) {
  use_real(needle_pdf(41));
  // The upper-case query finds lower-case text, so matching ignores case, and context 0 leaves
  // just the hit line.
  auto out = call("pdf_search", Json{{"query", "NEEDLE \\d+"}, {"context", 0}});
  ASSERT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with("Page 1, line 1:\n>>> needle 1\n\nPage 2, line 1:\n>>> needle 2")) << out.text;
  EXPECT_TRUE(out.text.ends_with("Page 40, line 1:\n>>> needle 40\n\n[1 more hits not shown \u2014 narrow the query]"))
      << out.text;
  // Page 41 matched but its hit was cut off, so the model has not seen it and it is not consulted.
  // Search hits do not mark pages as read either.
  EXPECT_EQ(consulted().size(), 40u);
  EXPECT_FALSE(state->consulted.contains(41));
  EXPECT_TRUE(state->read.empty());
  EXPECT_EQ(call("pdf_search", Json{{"query", "absent"}}), (CallResult{"no matches found", false}));
}

TEST_F(PdfToolsTest, HitsWithBlankContextLinesAreCountedWhole) {
  auto fake = use_fake(41);
  fake->text = [](std::uint32_t p) { return fmt::format("\nhit {}\n\nafter", p); };
  auto out = call("pdf_search", Json{{"query", "hit"}, {"literal", true}});
  // Each hit holds blank lines, yet 40 are shown and one is counted back.
  EXPECT_TRUE(out.text.starts_with("Page 1, line 2:\n    \n>>> hit 1\n    \n    after\n\nPage 2, line 2:")) << out.text;
  EXPECT_TRUE(out.text.ends_with(">>> hit 40\n    \n    after\n\n[1 more hits not shown \u2014 narrow the query]"));
  EXPECT_EQ(consulted().size(), 40u);
}

TEST_F(PdfToolsTest, SearchArgumentsOfTheWrongTypeTakeTheDefaults) {
  auto fake = use_fake(1);
  fake->text = [](std::uint32_t) { return std::string("a\nb\nc\nd\nmark\ne\nf\ng\nh\na.c"); };
  const std::string three = "Page 1, line 5:\n    b\n    c\n    d\n>>> mark\n    e\n    f\n    g";
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"default", Json{{"query", "mark"}}, three},
      {"negative", Json{{"query", "mark"}, {"context", -1}}, three},
      {"fraction", Json{{"query", "mark"}, {"context", 2.5}}, three},
      {"text", Json{{"query", "mark"}, {"context", "5"}}, three},
      {"zero", Json{{"query", "mark"}, {"context", 0}}, "Page 1, line 5:\n>>> mark"},
      {"literal as text is a pattern", Json{{"query", "^a.c$"}, {"literal", "true"}, {"context", 0}},
       "Page 1, line 10:\n>>> a.c"},
      {"literal", Json{{"query", "a.c"}, {"literal", true}, {"context", 0}}, "Page 1, line 10:\n>>> a.c"},
      {"nested repetition stays linear", Json{{"query", "(a+)+$"}, {"context", 0}},
       "Page 1, line 1:\n>>> a"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("pdf_search", c.args), (CallResult{c.want, false})) << c.name;

  // A backtracking matcher would try exponentially many ways to split the run of letters before
  // giving up at the "!", so this search finishes only if matching time stays bounded.
  fake->text = [](std::uint32_t) { return std::string(200000, 'a') + "!"; };
  // Earlier searches left the old page text in the state; without the reset this search would
  // still run over those ten lines.
  state->all_text.reset();
  EXPECT_EQ(call("pdf_search", Json{{"query", "(a+)+$"}}), (CallResult{"no matches found", false}));
  // An unclosed group and a lookbehind are both refused when the pattern is compiled, and come
  // back as error results.
  for (const std::string bad : {"(", "(?<=a)b"}) {
    auto out = call("pdf_search", Json{{"query", bad}});
    EXPECT_TRUE(out.is_error) << bad;
    EXPECT_TRUE(out.text.starts_with("invalid regex: ")) << out.text;
  }
}

TEST_F(PdfToolsTest, RenderClampsTheResolutionAndKeepsSixPages) {
  auto fake = use_fake(8);
  struct Case {
    Json dpi;
    double want;
  };
  // Numbers outside the range move to the nearer limit, 20 to 72 and 1000 to 300, while a string
  // or null takes the default of 150. Fractions inside the range are kept.
  const std::vector<Case> cases = {{20, 72.0}, {1000, 300.0}, {"200", 150.0}, {100.5, 100.5}, {nullptr, 150.0}};
  for (const auto& c : cases) call("pdf_render", Json{{"pages", "1"}, {"dpi", c.dpi}});
  std::vector<double> want;
  for (const auto& c : cases) want.push_back(c.want);
  EXPECT_EQ(fake->dpis(), want);

  // The five calls above each left an image of page 1 in the shared batch, which would upset the
  // count and index checks below.
  batch->images.clear();
  auto out = call("pdf_render", Json{{"pages", "1-7"}});
  EXPECT_EQ(out.text,
            "Rendered 6 page(s) (only the first 6 of 7 requested pages were rendered \u2014 max 6 per call) \u2014 the "
            "images follow, labeled by page number.");
  ASSERT_EQ(batch->images.size(), 6u);
  EXPECT_EQ(batch->images[5].first, 6u);
  EXPECT_EQ(decode64(batch->images[5].second), "png of page 6");
  // Page 7 was requested but not rendered, so it is not recorded as read.
  EXPECT_EQ(read(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PdfToolsTest, ASkippedPageIsCountedOutAndNoted) {
  auto fake = use_fake(5);
  // Page 4 is asked for in the first and third calls and fails in both, with a search between them
  // to check that results keep call order.
  fake->unrenderable = {4};
  auto messages = run({{"c1", "pdf_render", Json{{"pages", "2-4"}}}, {"c2", "pdf_search", Json{{"query", "x"}}},
                       {"c3", "pdf_render", Json{{"pages", "5,4"}, {"dpi", 72}}}});
  ASSERT_EQ(messages.size(), 2u);
  const auto& results = messages[0].content;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(std::get<engine::ToolResult>(results[0]),
            (engine::ToolResult{"c1", "pdf_render",
                                {engine::TextPart{"Rendered 2 page(s) \u2014 the images follow, labeled by page number."}},
                                false}));
  EXPECT_EQ(std::get<engine::ToolResult>(results[1]).tool_call_id, "c2");
  const auto& pictures = messages[1].content;
  // Flattens the mixed parts into strings so that one comparison covers labels, images and notes
  // together with their order. Images of both renders come first, then the notes, and the repeated
  // note for page 4 is not merged.
  std::vector<std::string> shape;
  for (const auto& part : pictures) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) shape.push_back(t->text);
    if (const auto* i = std::get_if<engine::ImagePart>(&part)) shape.push_back(i->media_type + " " + decode64(i->data));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"Page 2:", "image/png png of page 2", "Page 3:", "image/png png of page 3",
                                             "Page 5:", "image/png png of page 5",
                                             "page 4 could not be rendered and was omitted",
                                             "page 4 could not be rendered and was omitted"}));
  // Page 4 was requested twice but no image of it was delivered, so it is missing here.
  EXPECT_EQ(read(), (std::vector<std::uint32_t>{2, 3, 5}));

  // Text tools alone add no picture message.
  EXPECT_EQ(run({{"c4", "pdf_search", Json{{"query", "text"}}}, {"c5", "pdf_extract", Json{{"pages", "1"}}}}).size(), 1u);
}

TEST_F(PdfToolsTest, RealPagesArePngsOfThePageSizeAtTheResolution) {
  use_real(needle_pdf(2));
  // The requested 20 is raised to 72, where one pixel equals one PDF point: 8.5 by 11 inches gives
  // 612 by 792.
  auto out = call("pdf_render", Json{{"pages", "2"}, {"dpi", 20}});
  ASSERT_FALSE(out.is_error) << out.text;
  ASSERT_EQ(batch->images.size(), 1u);
  // A US letter page at 72 dpi.
  EXPECT_EQ(png_size(decode64(batch->images[0].second)), (std::pair<std::uint32_t, std::uint32_t>{612, 792}));
  batch->images.clear();
  call("pdf_render", Json{{"pages", "1"}, {"dpi", 144}});
  // Twice the resolution doubles both sides, which shows that the value reaches the real renderer.
  EXPECT_EQ(png_size(decode64(batch->images[0].second)), (std::pair<std::uint32_t, std::uint32_t>{1224, 1584}));
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // The bits of FB FF split into 62, 63 and 60, giving "+", "/" and "8". The first two are the
  // symbols in which standard base64 differs from the URL variant.
  EXPECT_EQ(base64("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace veltrani::agents::subagents::pdfreader
