// The settings routes over HTTP: a core on a loopback port over a temporary
// data folder, with a catalog the test chooses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/testing/chats_fixture.h"

namespace veltrani::api::testing {
namespace {

using engine::ThinkingLevel;

agents::CatalogModel model(std::string provider, std::string id, std::vector<ThinkingLevel> levels) {
  agents::CatalogModel row;
  row.provider = std::move(provider);
  row.id = std::move(id);
  row.label = row.id;
  row.thinking_levels = std::move(levels);
  return row;
}

class SettingsRoutes : public ChatsFixture {
 protected:
  void start_with_catalog() {
    start(std::make_shared<CatalogProvider>(std::vector<agents::CatalogModel>{
        model("p", "low-high", {ThinkingLevel::Low, ThinkingLevel::High}),
        model("p", "off-low", {ThinkingLevel::Off, ThinkingLevel::Low}),
        model("p", "plain", {}),
        model("q", "all", {ThinkingLevel::Off, ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium,
                           ThinkingLevel::High, ThinkingLevel::XHigh, ThinkingLevel::Max}),
    }));
  }
  Reply put(std::string section, std::string body) { return send("PUT", "/api/settings/" + section, std::move(body)); }
  std::filesystem::path file() const { return data.path() / "settings.json"; }
};

TEST_F(SettingsRoutes, GetAnswersTheSanitisedDocumentOrNull) {
  start_with_catalog();
  EXPECT_EQ(send("GET", "/api/settings").body, R"({"settings":null})");
  for (const char* unusable : {R"(["an","array"])", R"({"graph": )", "7"}) {
    settings(unusable);
    auto reply = send("GET", "/api/settings");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"settings":null})") << unusable;
  }
  settings(R"({"zzz":1,"graph":{"enabled":"yes","rendering":false},"chat":{}})");
  EXPECT_EQ(send("GET", "/api/settings").body, R"({"settings":{"graph":{"rendering":false},"zzz":1}})");
}

TEST_F(SettingsRoutes, RefusalsAnswerTheirTextsAndChangeNothing) {
  start_with_catalog();
  const std::string before = R"({"version":1,"graph":{"enabled":false}})";
  settings(before);
  const std::string sections = "supported: models, agent, appearance, graph, compaction, customProvider";
  const std::string not_object = "the body must be the complete desired section object ({} clears it)";
  const std::string bad_int_chunk = "extractionChunkTokens must be an integer";
  const std::string slot = "a settings slot write must carry a model (a thinking level alone cannot run)";
  struct Case {
    std::string section, body;
    int status;
    std::string error;
  } cases[] = {
      // The name is judged before the body, and case matters.
      {"Models", "{}", 404, "unknown settings section \"Models\"; " + sections},
      {"a%22b%5Cc%01%0A", "[]", 404, R"(unknown settings section "a\"b\\c\u{1}\n"; )" + sections},
      {"version", "{}", 404, "unknown settings section \"version\"; " + sections},
      {"customProvider", "[1]", 400, "customProvider is managed by /api/custom-provider, not the section PUT"},
      {"customProvider", "{}", 400, "customProvider is managed by /api/custom-provider, not the section PUT"},
      {"graph", "[]", 400, not_object},
      {"agent", "null", 400, not_object},
      {"graph", R"({"extractionChunkTokens":499})", 400,
       "graph.extractionChunkTokens below the floor of 500: every extraction run pays a fixed graph-carrying prompt "
       "overhead — sub-floor budgets burn money on penny-batches"},
      {"graph", R"({"extractionChunkTokens":-1})", 400, bad_int_chunk},
      {"graph", R"({"extractionChunkTokens":600.0})", 400, bad_int_chunk},
      {"graph", R"({"extractionChunkTokens":"600"})", 400, bad_int_chunk},
      {"graph", R"({"extractionChunkTokens":18446744073709551616})", 400, bad_int_chunk},
      {"graph", R"({"enabled":null})", 400, "graph.enabled must be a boolean"},
      {"graph", R"({"enabled":true,"rendering":1})", 400, "graph.rendering must be a boolean"},
      {"compaction", R"({"thresholdTokens":31999})", 400,
       "compaction.thresholdTokens below the floor of 32000: compaction keeps a ~20k-token recent tail — smaller "
       "budgets would re-summarize the tail every turn"},
      {"compaction", R"({"thresholdTokens":32000.5})", 400, "thresholdTokens must be an integer"},
      {"agent", R"({"tools":[]})", 400, "agent.tools must be an object"},
      // Key names are examined before values.
      {"agent", R"({"tools":{"pdf":"yes","search":true}})", 400,
       "unknown tool key \"search\"; supported: research, demo, visual, pdf, scholar, explain"},
      {"agent", R"({"tools":{"demo":true,"pdf":"yes"}})", 400, "agent.tools.pdf must be a boolean"},
      {"agent", R"({"models":"x"})", 400, "agent.models must be an object"},
      {"agent", R"({"models":{"tutor":1}})", 400,
       "unknown agent role \"tutor\"; supported: researcher, demoBuilder, visualMaker, extractor, auditor"},
      {"agent", R"({"citationStyle":"Chicago"})", 400,
       "agent.citationStyle: unknown citation style \"Chicago\"; supported: apa, mla, chicago"},
      {"agent", R"({"graphTools":{"enabled":"on"}})", 400, "agent.graphTools.enabled must be a boolean"},
      {"agent", R"({"graphTools":5,"remoteReader":{"enabled":null}})", 400,
       "agent.remoteReader.enabled must be a boolean"},
      {"models", R"({"strong":null})", 400, slot},
      {"models", R"({"strong":{"thinkingLevel":"high"}})", 400, slot},
      {"models", R"({"cheap":{"model":{"provider":"p"}}})", 400, slot},
      // Slots come before the flag.
      {"models", R"({"studentFallback":"x","vision":"p:plain"})", 400, slot},
      {"models", R"({"strong":{"model":{"provider":"p","id":"gone"}}})", 400,
       "unknown model p:gone; supported: p:low-high, p:off-low, p:plain, q:all"},
      {"models", R"({"strong":{"model":{"provider":"p","id":"plain"},"thinkingLevel":"Max"}})", 400,
       "unknown thinking level \"Max\""},
      {"models", R"({"strong":{"model":{"provider":"p","id":"plain"}},"studentFallback":1})", 400,
       "studentFallback must be a boolean"},
      {"appearance", R"({"mode":1})", 400, "appearance.mode must be a string"},
      {"appearance", R"({"mode":"blue"})", 400, R"(appearance.mode must be "dark" or "light")"},
      {"appearance", R"({"background":5})", 400, "background must be a hex color or null"},
      {"appearance", R"({"background":"#abcd"})", 400, "invalid color \"#abcd\": colors are 3- or 6-digit hex"},
      {"appearance", R"({"proseFontSize":12.5})", 400, "proseFontSize must be an integer"},
      {"appearance", R"({"proseFontSize":9223372036854775808})", 400, "proseFontSize must be an integer"},
      {"appearance", R"({"proseFontSize":11})", 400, "proseFontSize must be between 12 and 24"},
      {"appearance", R"({"proseFontSize":25})", 400, "proseFontSize must be between 12 and 24"},
      {"appearance", R"({"mdRendering":[]})", 400, "mdRendering must be an object"},
      {"appearance", R"({"mdRendering":{"headingWeight":"bold"}})", 400, "headingWeight must be an integer"},
      {"appearance", R"({"mdRendering":{"headingWeight":901}})", 400, "headingWeight must be between 100 and 900"},
      {"appearance", R"({"mdRendering":{"boldColor":5}})", 400, "boldColor must be a hex color or null"},
      {"appearance", R"({"mdRendering":{"boldColor":null,"italicColor":"red"}})", 400,
       "invalid color \"red\": colors are 3- or 6-digit hex"},
  };
  for (const auto& c : cases) {
    auto reply = put(c.section, c.body);
    EXPECT_EQ(reply.status, c.status) << c.section << " " << c.body;
    EXPECT_EQ(reply.body, compact(core::Json{{"error", c.error}})) << c.section << " " << c.body;
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(events->take(rt), std::vector<std::string>{});
}

TEST_F(SettingsRoutes, AWriteReplacesOneSectionAnswersTheDocumentAndAnnouncesItOnce) {
  start_with_catalog();
  settings(R"({"appearance":{"mode":"dark","proseFontSize":20},"graph":{"enabled":false},"keep":true})");
  struct Case {
    std::string section, body, saved;
  } cases[] = {
      {"appearance", "{}", "{}"},
      {"graph", R"({"extractionChunkTokens":9223372036854775808})", R"({"extractionChunkTokens":9223372036854775808})"},
      {"compaction", R"({"thresholdTokens":32000})", R"({"thresholdTokens":32000})"},
      {"appearance", R"({"mode":"light","background":null,"mdRendering":{"headingWeight":100,"boldColor":"#A0b"}})",
       R"({"mode":"light","background":null,"mdRendering":{"headingWeight":100,"boldColor":"#A0b"}})"},
      {"agent", R"({"citationStyle":"mla","tools":{"pdf":false}})", R"({"tools":{"pdf":false},"citationStyle":"mla"})"},
  };
  for (const auto& c : cases) {
    auto reply = put(c.section, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto document = json(reply)["settings"];
    EXPECT_EQ(compact(document), compact(core::parse_json(read_file(file())).value())) << "the reply is what was saved";
    EXPECT_EQ(compact(document[c.section]), c.saved) << c.section;
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["keep"], true) << "other members stay";
    EXPECT_EQ(events->take(rt), std::vector<std::string>{"settings-changed"}) << c.section;
  }
  EXPECT_EQ(compact(json(send("GET", "/api/settings"))["settings"]["graph"]),
            R"({"extractionChunkTokens":9223372036854775808})");
}

TEST_F(SettingsRoutes, AFailedWriteAnswersTheStoreTextAndAnnouncesNothing) {
  start_with_catalog();
  std::filesystem::create_directories(file());
  auto reply = put("graph", "{}");
  EXPECT_EQ(reply.status, 500);
  const auto error = json(reply)["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("I/O error at ")) << error;
  EXPECT_NE(error.find("settings.json"), std::string::npos) << error;
  EXPECT_EQ(events->take(rt), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(send("GET", "/api/settings").body, R"({"settings":null})");
}

TEST_F(SettingsRoutes, LevelsAreBroughtToWhatTheModelSupports) {
  start_with_catalog();
  struct Case {
    std::string model, level, saved;
  } cases[] = {
      {"low-high", "medium", "low"},  // a tie goes to the lower level
      {"low-high", "xhigh", "high"},
      {"low-high", "high", "high"},
      {"off-low", "max", "low"},
      {"off-low", "minimal", "off"},
      {"plain", "high", "off"},
      {"plain", "off", "off"},
  };
  for (const auto& c : cases) {
    // The same level in all three slots: each is corrected on its own.
    const std::string slot = R"({"model":{"provider":"p","id":")" + c.model + R"("},"thinkingLevel":")" + c.level + "\"}";
    auto reply = put("models", R"({"strong":)" + slot + R"(,"cheap":)" + slot + R"(,"vision":{"model":{"provider":"q","id":"all"},"thinkingLevel":")" + c.level + R"("}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto models = json(reply)["settings"]["models"];
    EXPECT_EQ(models["strong"]["thinkingLevel"], c.saved) << c.model << " " << c.level;
    EXPECT_EQ(models["cheap"]["thinkingLevel"], c.saved) << c.model << " " << c.level;
    EXPECT_EQ(models["vision"]["thinkingLevel"], c.level) << "a model with every level keeps it";
  }
  // A level that is not a word is not this route's to judge.
  auto numeric = put("models", R"({"strong":{"model":{"provider":"p","id":"plain"},"thinkingLevel":3}})");
  EXPECT_EQ(numeric.status, 200) << numeric.body;
}

TEST_F(SettingsRoutes, AnUnchangedSlotMayKeepAModelTheCatalogNoLongerOffers) {
  start_with_catalog();
  settings(R"({"models":{"strong":{"model":{"provider":"gone","id":"old"},"thinkingLevel":"max"},
                         "cheap":{"model":{"provider":"gone","id":"old"}}}})");
  // Member order does not matter; the level is left as it is.
  auto kept = put("models", R"({"strong":{"thinkingLevel":"max","model":{"id":"old","provider":"gone"}},
                                "cheap":{"model":{"provider":"p","id":"off-low"},"thinkingLevel":"high"}})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(compact(json(kept)["settings"]["models"]),
            R"({"strong":{"model":{"provider":"gone","id":"old"},"thinkingLevel":"max"},)"
            R"("cheap":{"model":{"provider":"p","id":"off-low"},"thinkingLevel":"low"}})");

  struct Case {
    std::string body, error;
  } refused[] = {
      // Another slot's model, or the same model with more in it, is a change.
      {R"({"cheap":{"model":{"provider":"gone","id":"old"}}})",
       "unknown model gone:old; supported: p:low-high, p:off-low, p:plain, q:all"},
      {R"({"strong":{"model":{"provider":"gone","id":"old","variant":1}}})",
       "unknown model gone:old; supported: p:low-high, p:off-low, p:plain, q:all"},
      // A level name is checked even on an unchanged slot.
      {R"({"strong":{"model":{"provider":"gone","id":"old"},"thinkingLevel":"maximum"}})",
       "unknown thinking level \"maximum\""},
  };
  for (const auto& c : refused) {
    auto reply = put("models", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(json(reply)["error"], c.error) << c.body;
  }
}

TEST_F(SettingsRoutes, AnEmptyCatalogListsNothingAfterSupported) {
  start(std::make_shared<CatalogProvider>(std::vector<agents::CatalogModel>{}));
  auto reply = put("models", R"({"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json(reply)["error"], "unknown model anthropic-api:claude-sonnet-4-5; supported: ");
}

}  // namespace
}  // namespace veltrani::api::testing
