/*
 * Builds session texts in the layout cut_transcript expects and checks both outcomes: a cut whose
 * pieces rejoin to the exact input, or no cut at all. The first test varies item count, requested
 * runs and what follows the transcript; the second breaks one precondition per case.
 */
#include "store/session/transcript_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrani::store::detail {
namespace {

// A transcript in the store's layout: `count` items, each a few lines.
std::string item(int i) {
  // The content holds braces and brackets on purpose: the search stops at those bytes and must
  // reject them by comparing the whole pattern.
  return "    {\n      \"role\": \"user\",\n      \"id\": \"u" + std::to_string(i) +
         "\",\n      \"content\": \"a }, { ] [ text\"\n    }";
}
std::string stored(int count, std::string_view after = "") {
  std::string t = "{\n  \"id\": \"chat_t\",\n  \"messages\": [\n";
  // The last item gets no comma, so n items give n - 1 places to cut.
  for (int i = 0; i < count; ++i) t += item(i) + (i + 1 < count ? ",\n" : "\n");
  t += "  ]";
  t += after;
  return t + "\n}\n";
}
// Turns after the transcript: their items look like the transcript's.
constexpr std::string_view kTurns = ",\n  \"turns\": [\n    {\n      \"id\": \"t1\"\n    },\n    {\n      \"id\": \"t2\"\n    }\n  ]";

// The runs joined again with the commas between them, and the text they
// were cut from put back together.
std::string rejoined(const TranscriptCut& cut) {
  std::string items;
  for (std::size_t i = 0; i < cut.runs.size(); ++i) items += (i ? "," : "") + std::string(cut.runs[i]);
  // The last run stops before the closing line's break and the tail starts at "]", so the break
  // and two spaces between them are added back here.
  return std::string(cut.head) + items + "\n  " + std::string(cut.tail);
}

TEST(TranscriptCut, CutsTheStoresLayoutIntoRunsOfWholeItems) {
  struct Case {
    int items;
    std::string_view after;
    std::size_t runs;
    std::size_t expected_runs;
  };
  // Two items in two runs reach the fallback search: the halfway target lies just past the only
  // boundary, so the search restarts from the last cut. Three items asked for eight runs have two
  // boundaries and so yield three.
  const Case cases[] = {
      {2, "", 2, 2},   {10, "", 2, 2},     {10, "", 3, 3},    {10, kTurns, 5, 5},
      {3, "", 8, 3},   {40, kTurns, 6, 6}, {10, kTurns, 4, 4},
  };
  for (const auto& c : cases) {
    const std::string text = stored(c.items, c.after);
    SCOPED_TRACE(std::to_string(c.items) + " items in " + std::to_string(c.runs) + " runs");
    const auto cut = cut_transcript(text, c.runs);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->runs.size(), c.expected_runs);
    EXPECT_TRUE(cut->head.ends_with("\"messages\": ["));
    EXPECT_TRUE(cut->tail.starts_with("]"));
    // With kTurns this shows that the first closing line ends the transcript, not the later one of
    // "turns".
    EXPECT_EQ(cut->tail, "]" + std::string(c.after) + "\n}\n");
    for (const auto run : cut->runs) {
      EXPECT_TRUE(run.starts_with("\n    {\n")) << run;
      EXPECT_TRUE(run.ends_with("\n    }")) << run;
    }
    EXPECT_EQ(rejoined(*cut), text);
  }
}

TEST(TranscriptCut, NoneWithoutTheLayoutOrWithLessThanTwoRuns) {
  const std::string compact = R"({"id":"a","messages":[{"role":"user"},{"role":"user"}]})";
  // "[" must be followed directly by a line break to count as the opening line, so "[]" does not
  // match.
  const std::string empty = "{\n  \"id\": \"a\",\n  \"messages\": []\n}";
  const std::string crlf = "{\r\n  \"messages\": [\r\n    {\r\n    },\r\n    {\r\n    }\r\n  ]\r\n}";
  const std::string deeper = "{\n  \"x\": {\n    \"messages\": [\n      {\n      },\n      {\n      }\n    ]\n  }\n}";
  // The opening line and a boundary are present here; only the search for the closing line fails.
  const std::string unclosed = "{\n  \"messages\": [\n    {\n    },\n    {\n    }\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t runs;
  };
  const Case cases[] = {
      {"one run asked", stored(10), 1},
      {"one item", stored(1), 4},
      {"no items", empty, 2},
      {"compact", compact, 2},
      {"other line breaks", crlf, 2},
      {"a transcript deeper than the layout's", deeper, 2},
      {"no closing line", unclosed, 2},
      {"nothing", "", 2},
  };
  for (const auto& c : cases) EXPECT_FALSE(cut_transcript(c.text, c.runs).has_value()) << c.name;
}

}  // namespace
}  // namespace veltrani::store::detail
