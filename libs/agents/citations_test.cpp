/*
 * Exercises the path from stored session messages to repaired reference lists. The first test
 * builds session records from JSON text and checks both the collected sources and the citations
 * prepared from them. The Restore tests skip that step and match against three ready-made
 * citations, while fold and the heading check are tested directly.
 */
#include "agents/citations.h"

#include <gtest/gtest.h>

#include "store/session/testing/test_util.h"
#include "tools/citation/citation.h"

namespace veltrani::agents::citations {
namespace {

using store::testing::record;
using tools::citation::CitationStyle;

// The source is spliced in as raw JSON, so it must be a complete value; the id also forms the tool
// call id.
std::string read_result(const char* id, const char* source, bool error = false) {
  return std::string(R"({"role":"toolResult","id":")") + id + R"(","toolCallId":"c_)" + id +
         R"(","toolName":"openstax_read","content":[],"isError":)" + (error ? "true" : "false") +
         R"(,"details":{"source":)" + source + "}}";
}
// Here cited is a raw JSON array, and kind can be changed to build a marker whose sources must be
// ignored.
std::string research(const char* id, const char* cited, const char* kind = "research") {
  return std::string(R"({"role":"custom","id":")") + id + R"(","customType":"subagent-steer","content":"x",)" +
         R"("details":{"jobId":"j","kind":")" + kind + R"(","toolCallId":"c","result":{"citedSources":)" + cited +
         "}}}";
}

constexpr const char* kCell = R"({"kind":"textbook","title":"Cell structure and function","section":"3.2"})";
// The final full stop, the padding and the capitals in the DOI are deliberate: known_citations has
// to remove all three.
constexpr const char* kOsmosis =
    R"({"kind":"article","title":"Osmotic pressure in plant cells.","doi":" 10.1000/ABC.123 ","authors":[]})";

TEST(SessionSources, CollectsReadsAndResearchOnceInFirstOrder) {
  // Only two sources may survive. The blank title, the numeric title, the failed read and the
  // "pdf" job are dropped; the second read of the cell section is a repeat, and the last cited
  // work is a repeat because its DOI equals the first one apart from case and padding.
  const auto rec = record("[" + read_result("r1", kCell) + "," +
                          research("m1", (std::string("[") + kOsmosis + R"(,{"title":"   "},{"title":5},)" +
                                          R"({"title":"Osmotic pressure, again","doi":"10.1000/abc.123"}])")
                                             .c_str()) +
                          "," + read_result("r2", kCell) + "," + read_result("r3", R"({"title":"Failed read"})", true) +
                          "," + research("m2", R"([{"title":"A PDF brief"}])", "pdf") + "]");
  const auto sources = session_sources(rec);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].title, "Cell structure and function");
  EXPECT_EQ(sources[1].title, "Osmotic pressure in plant cells.");

  const auto known = known_citations(rec, CitationStyle::Mla);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].folded_title, "cell structure and function");
  EXPECT_EQ(known[0].doi, std::nullopt);
  EXPECT_EQ(known[0].reference, tools::citation::citation(sources[0], CitationStyle::Mla));
  EXPECT_EQ(known[1].folded_title, "osmotic pressure in plant cells");
  EXPECT_EQ(known[1].doi, "10.1000/abc.123");

  EXPECT_TRUE(session_sources(record("[]")).empty());
}

TEST(Citations, Fold) {
  EXPECT_EQ(fold("  *The*  __Cell__\u2014its \u201Cwalls\u201D\u2019 parts\u2010one\u2012two  "),
            "the cell-its \"walls\"' parts-one\u2012two");
  EXPECT_EQ(fold("\u2033\u2032\u201E\u2018\u2011\u2013"), "\"'\"'--");
  // Lower-casing has to reach beyond ASCII, and a newline followed by a tab counts as one run of
  // white space.
  EXPECT_EQ(fold("ÉTUDE\n\tDes"), "étude des");
}

TEST(Citations, ReferencesHeadings) {
  // Stripping runs in a fixed order: "#", then "*", then ":". "**References:**" loses its
  // asterisks and then its colon, but "**References**:" ends in a colon when asterisks are
  // stripped, so the inner pair stays and the comparison fails.
  const std::pair<const char*, bool> cases[] = {
      {"## References", true},   {"**References:**", true}, {"REFERENCES", true},   {"references:", true},
      {"  ### references ::", false},  // white space between word and colons
      {"References::", true},    {"**References**:", false}, {"Reference list", false},
      {"References and notes", false}, {"Sources", false},      {"#References\r", true},
  };
  for (const auto& [line, heading] : cases) EXPECT_EQ(is_references_heading(line), heading) << line;
}

class Restore : public ::testing::Test {
 protected:
  // These titles bypass fold, so they must be written in folded form. "turgor" has 6 characters,
  // below the minimum of 12, and can be found by its DOI alone.
  std::vector<KnownCitation> known{
      {"cell structure and function", "OpenStax. (2023). Cell structure and function.", std::nullopt},
      {"osmotic pressure in plant cells", "Lee, A. (2020). Osmotic pressure in plant cells. https://doi.org/10.1/x_y",
       "10.1/x_y"},
      {"turgor", "Short, T. (2019). Turgor.", "10.2/turgor"},
  };
};

TEST_F(Restore, ReplacesMatchedEntriesAndKeepsEverythingElse) {
  // The first entry matches by title once its asterisks are folded away, the second by its
  // lower-cased DOI, and both keep their marker and indent. The blank line leaves the list open,
  // so the unknown "*" entry is examined and kept. The prose line closes it, which is why the last
  // line stays although it contains a known title.
  const std::string text =
      "Water moves in.\n\n## References\n"
      "1. Open stax, *Cell Structure and Function*, 2023\n"
      "  - see DOI 10.2/TURGOR (garbled title)\n"
      "\n"
      "* Something else entirely\n"
      "Closing prose ends the list.\n"
      "- Cell structure and function again\n";
  const auto restored = restore_references(text, known);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored,
            "Water moves in.\n\n## References\n"
            "1. OpenStax. (2023). Cell structure and function.\n"
            "  - Short, T. (2019). Turgor.\n"
            "\n"
            "* Something else entirely\n"
            "Closing prose ends the list.\n"
            "- Cell structure and function again\n");
}

TEST_F(Restore, NothingToChange) {
  const std::vector<KnownCitation> none;
  const char* cases[] = {
      "## References\n- Cell structure and function\n",                  // with no known citations below
      "Sources\n- Cell structure and function\n",                        // no recognisable heading
      "**References**:\n- Cell structure and function\n",                // colon outside the asterisks
      "## References\n- Lee. Osmotic pressure in plant cells. 10.1/x_y",  // "_" is folded out of the entry:
                                                                         // matched by title instead, see below
      "## References\n- Turgor\n",                                       // an 11-character title never matches
      "## References\n1) Cell structure and function\n",                 // "1) " is not a list entry
      "## References\n- OpenStax. (2023). Cell structure and function.\n",  // already exact
      "## References\n- A book nobody read\n",
  };
  // With the fixture's citations this text would be rewritten, so the result here comes from the
  // empty list alone.
  EXPECT_EQ(restore_references(cases[0], none), std::nullopt);
  for (std::size_t i = 1; i < std::size(cases); ++i) {
    // This case does change, and is checked on its own after the loop.
    if (i == 3) continue;
    EXPECT_EQ(restore_references(cases[i], known), std::nullopt) << cases[i];
  }
  // The text has no final newline and the result must not gain one.
  EXPECT_EQ(restore_references(cases[3], known),
            "## References\n- Lee, A. (2020). Osmotic pressure in plant cells. https://doi.org/10.1/x_y");
}

TEST_F(Restore, ALaterHeadingReopensTheList) {
  // "Prose." closes the first list, so the entry after it is left alone; the bold heading opens a
  // second list, where the same title is replaced behind its "+" marker.
  EXPECT_EQ(restore_references("References\n- x\nProse.\n- cell structure and function\n**References:**\n"
                               "+ cell structure and function",
                               known),
            "References\n- x\nProse.\n- cell structure and function\n**References:**\n"
            "+ OpenStax. (2023). Cell structure and function.");
}

}  // namespace
}  // namespace veltrani::agents::citations
