// Catalog rows: the built-in and alias rows as JSON, the custom endpoint's
// rules, and level clamping.
#include "api/catalog.h"

#include <gtest/gtest.h>

namespace veltrani::api::catalog {
namespace {

using engine::ThinkingLevel;

// value() throws if the dump fails, as it does for a failed parse in the next helper, so a broken
// fixture fails the test instead of comparing wrong data.
std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }
core::Json J(std::string_view text) { return core::parse_json(text).value(); }

// Puts the fields that vary between custom rows on one line, so a mismatch is easy to read. An
// unset limit prints as 0 and cannot be told from a real 0 here.
std::string summary(const agents::CatalogModel& row) {
  std::string levels;
  for (auto l : row.thinking_levels) levels += std::string(levels.empty() ? "" : ",") + std::string(engine::to_string(l));
  return row.id + " ctx=" + std::to_string(row.context_window.value_or(0)) +
         " max=" + std::to_string(row.max_tokens.value_or(0)) + " reasoning=" + (row.reasoning ? "1" : "0") +
         " levels=" + levels;
}

std::vector<std::string> summaries(const std::vector<agents::CatalogModel>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(summary(r));
  return out;
}

// Compares the full JSON text, so renaming a key, reordering keys or changing a number's form
// breaks the test.
TEST(Catalog, BuiltInRowsAsTheSettingsScreenReadsThem) {
  auto rows = anthropic_catalog();
  ASSERT_EQ(rows.size(), 3u);
  // 3 × 0.1 in double precision is 0.30000000000000004, and that unrounded value is what the JSON
  // is expected to carry.
  EXPECT_EQ(compact(row_json(rows[1])),
            R"({"id":"claude-sonnet-4-5","name":"Claude Sonnet 4.5","provider":"anthropic-api","reasoning":true,)"
            R"("input":["text","image"],"supportedLevels":["off","minimal","low","medium","high","xhigh","max"],)"
            R"("cost":{"input":3.0,"output":15.0,"cacheRead":0.30000000000000004,"cacheWrite":3.75},)"
            R"("contextWindow":200000,"maxTokens":64000,"capabilitiesKnown":true})");
  // For an input price of 15 the cache prices are 15 × 0.1 = 1.5 and 15 × 1.25 = 18.75.
  EXPECT_EQ(compact(row_json(rows[0])["cost"]), R"({"input":15.0,"output":75.0,"cacheRead":1.5,"cacheWrite":18.75})");
  EXPECT_EQ(rows[0].max_tokens, 32000u);
  EXPECT_EQ(compact(row_json(rows[2])["cost"]), R"({"input":1.0,"output":5.0,"cacheRead":0.1,"cacheWrite":1.25})");

  auto aliases = claude_cli_catalog();
  ASSERT_EQ(aliases.size(), 3u);
  // Unset prices and limits must appear as null, with their keys still in place.
  EXPECT_EQ(compact(row_json(aliases[0])),
            R"j({"id":"opus","name":"Claude (opus)","provider":"claude-cli","reasoning":true,)j"
            R"j("input":["text","image"],"supportedLevels":["low","medium","high","xhigh","max"],)j"
            R"j("cost":null,"contextWindow":null,"maxTokens":null,"capabilitiesKnown":true})j");
  EXPECT_EQ(aliases[2].label, "Claude (haiku)");
}

// Each case gives a settings section and the summaries expected from it, in row order.
TEST(Catalog, CustomEndpointRows) {
  struct Case {
    const char* name;
    std::string section;
    std::vector<std::string> want;
  };
  // In the third case 7, the object without an id and the empty text are dropped from "models".
  // The second "a" is a repeat, and {"id":"d"} is refused because "manualModels" takes only
  // strings. In the fourth the override's "yes" hides the entry's true, while maxTokens stays 100
  // because the override lacks that key. In the fifth "only-here" adds no row, since it is in
  // neither list.
  const std::vector<Case> cases = {
      {"no base URL", R"({"models":["a"]})", {}},
      {"empty base URL", R"({"baseUrl":"","models":["a"]})", {}},
      {"lists, repeats and the wrong kinds of element",
       R"({"baseUrl":"http://h","models":["a",{"id":"b","context":32000},7,{"name":"x"},""],
           "manualModels":["a","c",5,{"id":"d"}]})",
       {"a ctx=8192 max=4096 reasoning=0 levels=off", "b ctx=32000 max=4096 reasoning=0 levels=off",
        "c ctx=8192 max=4096 reasoning=0 levels=off"}},
      {"an override holding a key in the wrong form is not backed by the entry",
       R"({"baseUrl":"http://h","models":[{"id":"b","reasoning":true,"maxTokens":100}],
           "overrides":{"b":{"reasoning":"yes"}}})",
       {"b ctx=8192 max=100 reasoning=0 levels=off"}},
      {"overrides win over the entry",
       R"({"baseUrl":"http://h","models":[{"id":"b","context":1000}],
           "overrides":{"b":{"reasoning":true,"context":64000,"maxTokens":8000},"only-here":{"context":1}}})",
       {"b ctx=64000 max=8000 reasoning=1 levels=off,minimal,low,medium,high,xhigh,max"}},
      {"negative and fractional counts give the defaults",
       R"({"baseUrl":"http://h","models":[{"id":"f","context":8192.5,"maxTokens":-1}]})",
       {"f ctx=8192 max=4096 reasoning=0 levels=off"}},
      {"overrides that are not an object are ignored",
       R"({"baseUrl":"http://h","models":[{"id":"g","context":10}],"overrides":[1]})",
       {"g ctx=10 max=4096 reasoning=0 levels=off"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summaries(custom_catalog(J(c.section))), c.want) << c.name;
  }
  // An absent section is a separate path from one without a base URL, and both give no rows.
  EXPECT_TRUE(custom_catalog(std::nullopt).empty());
  auto rows = custom_catalog(J(R"({"baseUrl":"http://h","models":["a"]})"));
  // The one full JSON check of a custom row. It covers what the summaries leave out: the label
  // equal to the id, the provider, images on and a null cost.
  EXPECT_EQ(compact(row_json(rows[0])),
            R"({"id":"a","name":"a","provider":"openai-compat","reasoning":false,"input":["text","image"],)"
            R"("supportedLevels":["off"],"cost":null,"contextWindow":8192,"maxTokens":4096,"capabilitiesKnown":true})");
}

// Covers an exact match, an empty list, a tie, and requests above and below the supported range.
TEST(Catalog, ClampingPicksTheNearestSupportedLevelAndTheLowerOnATie) {
  using L = ThinkingLevel;
  struct Case {
    L requested;
    std::vector<L> supported;
    L want;
  };
  // Medium lies one step from both Low and High, and the tie goes to Low. The last case lists High
  // before Off to show that order does not matter: Off is one step from Minimal and High is three.
  const std::vector<Case> cases = {
      {L::High, {L::Off, L::High}, L::High},
      {L::High, {}, L::Off},
      {L::Medium, {L::Low, L::High}, L::Low},
      {L::Max, {L::Off, L::Low}, L::Low},
      {L::Off, {L::Low, L::Medium}, L::Low},
      {L::Max, {L::Low, L::Medium, L::High}, L::High},
      {L::Minimal, {L::High, L::Off}, L::Off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_level(c.requested, c.supported), c.want)
        << engine::to_string(c.requested) << " -> " << engine::to_string(c.want);
  }
}

// Index 2 is the Haiku row, whose input price of 1 gives cache prices of 0.1 and 1.25.
TEST(Catalog, ModelCardCarriesTheRowsLimitsPricesAndInputs) {
  auto card = model_card(anthropic_catalog()[2]);
  EXPECT_EQ(card.id, "claude-haiku-4-5");
  EXPECT_EQ(card.display_name, "Claude Haiku 4.5");
  EXPECT_EQ(card.context_window, 200000u);
  EXPECT_EQ(card.max_output_tokens, 64000u);
  EXPECT_EQ(card.pricing, (engine::Pricing{1, 5, 0.1, 1.25}));
  // The order matters in this comparison: model_card() puts Text first and adds Image for a row
  // with images.
  EXPECT_EQ(card.input_modalities, (std::vector<engine::Modality>{engine::Modality::Text, engine::Modality::Image}));
  // All seven levels must reach the card, since a built-in row supports the full range.
  EXPECT_EQ(card.thinking_levels.size(), 7u);
}

}  // namespace
}  // namespace veltrani::api::catalog
