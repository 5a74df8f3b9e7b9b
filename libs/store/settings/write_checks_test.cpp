/*
 * Pins the exact refusal texts of the write checks, which makes any rewording a deliberate change.
 * One table calls each validate function directly and reduces its result to a string, with ""
 * meaning accepted. A second test reads the parts of a refusal through as(), without going through
 * the message.
 */
#include "store/settings/write_checks.h"

#include <gtest/gtest.h>

namespace veltrani::store {
namespace {

using core::Json;

// value() throws on bad JSON, so a typo in a row ends the test instead of being checked as some
// other value.
Json parse(std::string_view text) { return core::parse_json(text).value(); }

// The refusal text, or "" when the check passes.
std::string refusal(const std::expected<void, WriteRejection>& r) { return r ? "" : r.error().message(); }

// Accepted and refused inputs share one table, because refusal() maps success to "" and no real
// refusal text is empty.
TEST(WriteChecksTest, RefusalTexts) {
  struct Case {
    const char* what;
    // Holds the finished result, not a call: all checks have run by the time the table is built,
    // before the first comparison.
    std::expected<void, WriteRejection> result;
    const char* text;
  };
  // Rows come in pairs around each limit where there is one: 500 and 499 for the chunk, 32000 and
  // 31999 for the threshold. The first row shows that an empty id is still a model reference,
  // while a missing id is not. The tools rows show that values are ignored, as "research":1
  // passes, and that only the first unknown key is named: "search", not "web".
  const Case cases[] = {
      {"slot with a model", settings::validate_slot_write(parse(R"({"model":{"provider":"p","id":""}})")), ""},
      {"slot with a thinking level only", settings::validate_slot_write(parse(R"({"thinkingLevel":"high"})")),
       "a settings slot write must carry a model (a thinking level alone cannot run)"},
      {"slot whose model lacks an id", settings::validate_slot_write(parse(R"({"model":{"provider":"p"}})")),
       "a settings slot write must carry a model (a thinking level alone cannot run)"},
      {"slot that is not an object", settings::validate_slot_write(Json("x")),
       "a settings slot write must carry a model (a thinking level alone cannot run)"},
      {"three-digit colour", settings::validate_color_write("#fA0"), ""},
      {"six-digit colour", settings::validate_color_write("#00ffAA"), ""},
      {"five digits", settings::validate_color_write("#12345"), "invalid color \"#12345\": colors are 3- or 6-digit hex"},
      {"quoted with escapes", settings::validate_color_write("re\"d\n"),
       "invalid color \"re\\\"d\\n\": colors are 3- or 6-digit hex"},
      {"known tools", settings::validate_tools_write(parse(R"({"research":1,"explain":"x","pdf":true})")), ""},
      {"first unknown tool", settings::validate_tools_write(parse(R"({"research":false,"search":true,"web":1})")),
       "unknown tool key \"search\"; supported: research, demo, visual, pdf, scholar, explain"},
      {"known roles", settings::validate_agent_models_write(parse(R"({"auditor":{},"extractor":{}})")), ""},
      {"unknown role", settings::validate_agent_models_write(parse(R"({"auditor":{},"tutor":{}})")),
       "unknown agent role \"tutor\"; supported: researcher, demoBuilder, visualMaker, extractor, auditor"},
      {"apa", settings::validate_citation_style_write(Json("apa")), ""},
      {"mla", settings::validate_citation_style_write(Json("mla")), ""},
      {"chicago", settings::validate_citation_style_write(Json("chicago")), ""},
      {"capitalised style", settings::validate_citation_style_write(Json("Chicago")),
       "unknown citation style \"Chicago\"; supported: apa, mla, chicago"},
      {"numeric style", settings::validate_citation_style_write(Json(3)),
       "unknown citation style 3; supported: apa, mla, chicago"},
      {"chunk at the floor", settings::validate_extraction_chunk_write(500), ""},
      {"chunk below the floor", settings::validate_extraction_chunk_write(499),
       "graph.extractionChunkTokens below the floor of 500: every extraction run pays a fixed graph-carrying "
       "prompt overhead — sub-floor budgets burn money on penny-batches"},
      {"threshold at the floor", settings::validate_compaction_threshold_write(32000), ""},
      {"threshold below the floor", settings::validate_compaction_threshold_write(31999),
       "compaction.thresholdTokens below the floor of 32000: compaction keeps a ~20k-token recent tail — smaller "
       "budgets would re-summarize the tail every turn"},
  };
  // The description identifies the row, which matters here because three slot rows expect the same
  // text.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.result), c.text) << c.what;
}

// Callers can branch on the kind of refusal and its fields instead of parsing the message.
TEST(WriteChecksTest, RefusalsCarryTheirParts) {
  // Zero is an ordinary value below the floor; it does not mean "unset" or "no limit".
  const auto r = settings::validate_compaction_threshold_write(0);
  ASSERT_FALSE(r);
  // as() gives null when the rejection holds another case, so the pointer is asserted before it is
  // used. It points into r, which has to outlive it.
  const auto* floor = r.error().as<WriteRejection::BelowFloor>();
  ASSERT_NE(floor, nullptr);
  EXPECT_EQ(floor->field, "compaction.thresholdTokens");
  // The refusal carries the limit that was missed, not the rejected value 0.
  EXPECT_EQ(floor->floor, 32000u);
}

}  // namespace
}  // namespace veltrani::store
