// The catalog view over HTTP: the Claude Code program probed on every
// request (a scripted stand-in, and the real program from npm), the
// ChatGPT account's refresh only when its manager can take it, the tiers as
// written, the role pins as resolved, the providers in their order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/chatgpt_catalog.h"
#include "api/routes/models.h"
#include "api/testing/test_support.h"
#include "bridge/testing/test_support.h"
#include "fakes/responses_backend.h"
#include "providers/chatgpt/testing/oidc_peer.h"

namespace veltrani::api::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kPin = "2.1.318";

class CountingRefresh final : public ChatGptCatalogRefresh {
 public:
  rt::Task<void> refresh(providers::chatgpt::CredentialManager&) override {
    calls.fetch_add(1);
    co_return;
  }
  std::atomic<int> calls{0};
};

// What the stand-in program answers to "--version" and "auth status --json".
Json program(std::string_view version_line, std::string_view auth_line, int auth_exit = 0) {
  return Json{{"version", Json::array({Json{{"out", std::string(version_line)}}})},
              {"auth", Json::array({Json{{"out", std::string(auth_line)}}, Json{{"exit", auth_exit}}})}};
}
const Json kSignedIn = program("2.1.318 (Claude Code)\n", R"({"loggedIn": true, "authMethod": "claude.ai"})" "\n");
const Json kSignedOut =
    program("2.1.318 (Claude Code)\n", R"({"loggedIn": false, "authMethod": "none", "apiProvider": "firstParty"})", 1);

class CatalogView : public ::testing::Test {
 protected:
  CatalogView() { ::unsetenv("ANTHROPIC_API_KEY"); }
  ~CatalogView() override { served.reset(); }

  void start(bool chatgpt_account = true, bridge::EnvMap overlay = {}) {
    served.reset();
    auto config = ServerConfig::create(data.path());
    config.chatgpt_account = chatgpt_account;
    config.chatgpt_catalog = refreshes;
    config.claude.pinned_version = pin;
    config.claude.env_overlay = overlay.empty() ? bridge::EnvMap{{"VELTRANI_FAKE_CLI_SCENARIO", scenario_file().string()}}
                                                : std::move(overlay);
    served.emplace(rt, std::move(config));
  }

  fs::path scenario_file() const { return scratch.path() / "scenario.json"; }
  void play(const Json& scenario) { std::ofstream(scenario_file(), std::ios::trunc) << scenario.dump(); }
  // The program "claude" of the data folder, or none.
  // The program "claude" where the installer puts the pinned version, or none.
  void install(std::optional<fs::path> binary) {
    const fs::path folder = data.path() / "cli" / pin;
    std::error_code ignored;
    fs::remove(folder / "claude", ignored);
    if (!binary) return;
    fs::create_directories(folder);
    fs::create_directories(data.path() / "claude-config");
    fs::create_symlink(*binary, folder / "claude");
  }
  void settings(std::string_view json) { write_file(data.path() / "settings.json", json); }

  Reply models() { return get(served->port(), "/api/models", {{"authorization", served->bearer()}}); }
  Json view() {
    auto reply = models();
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = core::parse_json(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? std::move(*parsed) : Json();
  }
  static std::string compact(const Json& value) { return core::dump_compact(value).value(); }
  // "provider:id" of every row, in order.
  static std::vector<std::string> row_names(const Json& view) {
    std::vector<std::string> out;
    for (const auto& row : view["models"]) out.push_back(row["provider"].get<std::string>() + ":" + row["id"].get<std::string>());
    return out;
  }
  static std::optional<Json> provider(const Json& view, std::string_view id) {
    for (const auto& entry : view["providers"]) {
      if (entry["id"] == id) return entry;
    }
    return std::nullopt;
  }

  std::string pin{kPin};
  rt::Runtime rt{2, 1};
  TempDir data;
  bridge::testing::Scratch scratch;
  std::shared_ptr<CountingRefresh> refreshes = std::make_shared<CountingRefresh>();
  std::optional<Served> served;
};

TEST_F(CatalogView, WithNothingUsableTheViewIsStillWholeAndUncached) {
  start();
  auto reply = models();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("cache-control").value_or("(none)"), "no-store");
  EXPECT_EQ(reply.body,
            R"({"models":[],"defaults":null,)"
            R"("rolePins":{"researcher":null,"demoBuilder":null,"visualMaker":null,"extractor":null,"auditor":null},)"
            R"("slots":{"strong":null,"cheap":null,"vision":null},)"
            R"("providers":[{"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","keyPresent":false},)"
            R"({"id":"claude-cli","envVar":null,"keyPresent":false},)"
            R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":false}]})");
}

TEST_F(CatalogView, EveryRequestProbesTheProgramAgain) {
  const fs::path stand_in = VELTRANI_FAKE_CLAUDE;
  struct Case {
    const char* name;
    bool installed;
    Json scenario;
    bool usable;
  } cases[] = {
      {"absent", false, kSignedIn, false},
      {"signed in", true, kSignedIn, true},
      {"signed out", true, kSignedOut, false},
      {"another version", true, program("2.1.317 (Claude Code)\n", R"({"loggedIn": true})"), false},
      {"an answer that is no status", true, program("2.1.318 (Claude Code)\n", "Logged in.\n"), false},
      {"a version it cannot tell", true, program("claude\n", R"({"loggedIn": true})"), false},
      {"signed in again", true, kSignedIn, true},
  };
  start();
  for (const auto& c : cases) {
    install(c.installed ? std::optional(stand_in) : std::nullopt);
    play(c.scenario);
    const Json got = view();
    EXPECT_EQ(compact(*provider(got, "claude-cli")),
              std::string(R"({"id":"claude-cli","envVar":null,"keyPresent":)") + (c.usable ? "true" : "false") + "}")
        << c.name;
    const std::vector<std::string> rows = c.usable ? std::vector<std::string>{"claude-cli:opus", "claude-cli:sonnet",
                                                                            "claude-cli:haiku"}
                                                   : std::vector<std::string>{};
    EXPECT_EQ(row_names(got), rows) << c.name;
  }
}

TEST_F(CatalogView, AProgramThatHangsInItsProbeIsCutOffAndTheViewStillAnswers) {
  install(fs::path(VELTRANI_FAKE_CLAUDE));
  play(Json{{"version", Json::array({Json{{"sleep", 60}}})}});
  start();
  const auto begun = std::chrono::steady_clock::now();
  const Json got = view();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  EXPECT_EQ((*provider(got, "claude-cli"))["keyPresent"], false);
  EXPECT_EQ(got["models"], Json::array());
}

TEST_F(CatalogView, TheChatGptAccountIsRefreshedOnlyWhenItsManagerCanTakeIt) {
  // A build without the account: no entry, nothing refreshed.
  start(false);
  Json got = view();
  EXPECT_FALSE(provider(got, "chatgpt-subscription")) << got["providers"].dump();
  EXPECT_EQ(refreshes->calls.load(), 0);

  // An available manager without an account: refreshed on every request,
  // and shown as not usable.
  start();
  view();
  got = view();
  EXPECT_EQ(compact(*provider(got, "chatgpt-subscription")), R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":false})");
  EXPECT_EQ(refreshes->calls.load(), 2);

  // A manager stopped by a credential file it cannot trust: present, not
  // usable, and never asked to fetch.
  write_file(data.path() / "chatgpt-credentials.json", "{\"accounts\": [");
  start();
  got = view();
  EXPECT_EQ(compact(*provider(got, "chatgpt-subscription")), R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":false})");
  EXPECT_EQ(refreshes->calls.load(), 2);
}

TEST_F(CatalogView, TheCustomEndpointIsListedOnlyWithAnAddress) {
  struct Case {
    std::string section;  // the "customProvider" member, or empty for none
    bool listed;
  } cases[] = {
      {"", false},
      {R"({"baseUrl":""})", false},
      {R"({"baseUrl":7,"models":[{"id":"m1"}]})", false},
      {R"({"authMode":"keyless"})", false},
      {R"({"baseUrl":"http://127.0.0.1:9/v1","authMode":"keyless","models":[{"id":"m1"}],"manualModels":["m2"]})", true},
  };
  start(false);
  for (const auto& c : cases) {
    settings(c.section.empty() ? std::string("{}") : R"({"customProvider":)" + c.section + "}");
    const Json got = view();
    const auto entry = provider(got, "openai-compat");
    if (!c.listed) {
      EXPECT_FALSE(entry) << c.section;
      continue;
    }
    ASSERT_TRUE(entry) << c.section;
    EXPECT_EQ(compact(*entry), R"({"id":"openai-compat","envVar":null,"keyPresent":true})");
    EXPECT_EQ(compact(got["providers"].back()), compact(*entry));
    EXPECT_EQ(row_names(got), (std::vector<std::string>{"openai-compat:m1", "openai-compat:m2"}));
  }
}

TEST_F(CatalogView, TiersAreShownAsWrittenAndRolesAsTheyResolve) {
  const std::string sonnet = R"({"provider":"anthropic-api","id":"claude-sonnet-4-5"})";
  const std::string haiku = R"({"provider":"anthropic-api","id":"claude-haiku-4-5"})";
  struct Case {
    const char* name;
    std::string file;
    std::string slots;  // "strong", "cheap", "vision" as compact JSON
    std::string pins;   // the five roles
  } cases[] = {
      {"no file", "", R"({"strong":null,"cheap":null,"vision":null})",
       R"({"researcher":null,"demoBuilder":null,"visualMaker":null,"extractor":null,"auditor":null})"},
      {"unreadable file", "{\"models\": {", R"({"strong":null,"cheap":null,"vision":null})",
       R"({"researcher":null,"demoBuilder":null,"visualMaker":null,"extractor":null,"auditor":null})"},
      {"a strong tier with members of its own, the others malformed",
       R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5","label":"mine"},"thinkingLevel":"high","note":1},)"
       R"("cheap":{"model":{"provider":"anthropic-api"}},"vision":"claude"}})",
       R"({"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5","label":"mine"},"thinkingLevel":"high"},"cheap":null,"vision":null})",
       R"({"researcher":{"model":)" + sonnet + R"(,"thinkingLevel":"high","slotUsed":"strong"},)"
       R"("demoBuilder":{"model":)" + sonnet + R"(,"thinkingLevel":"high","slotUsed":"strong"},)"
       R"("visualMaker":{"model":)" + sonnet + R"(,"thinkingLevel":"high","slotUsed":"strong"},)"
       R"("extractor":{"model":)" + sonnet + R"(,"thinkingLevel":"high","slotUsed":"strong"},)"
       R"("auditor":{"model":)" + sonnet + R"(,"thinkingLevel":"high","slotUsed":"strong"}})"},
      {"a cheap tier without a level, a pin, and no fallback to the strong tier",
       R"({"models":{"cheap":{"model":)" + haiku + R"(},"strong":{"model":{"provider":"x","id":7}},"studentFallback":false},)"
       R"("agent":{"models":{"auditor":{"model":)" + sonnet + R"(,"thinkingLevel":"low"},"extractor":{"thinkingLevel":"max"}}}})",
       R"({"strong":null,"cheap":{"model":)" + haiku + R"(,"thinkingLevel":null},"vision":null})",
       R"({"researcher":{"model":)" + haiku + R"(,"thinkingLevel":null,"slotUsed":"cheap"},)"
       R"("demoBuilder":{"model":)" + haiku + R"(,"thinkingLevel":null,"slotUsed":"cheap"},)"
       R"("visualMaker":null,)"
       R"("extractor":{"model":)" + haiku + R"(,"thinkingLevel":"max","slotUsed":"cheap"},)"
       R"("auditor":{"model":)" + sonnet + R"(,"thinkingLevel":"low","slotUsed":"cheap"}})"},
      {"empty texts still make a tier, though no role can run on it",
       R"({"models":{"vision":{"model":{"provider":"","id":""},"thinkingLevel":3},"studentFallback":false}})",
       R"({"strong":null,"cheap":null,"vision":{"model":{"provider":"","id":""},"thinkingLevel":3}})",
       R"({"researcher":null,"demoBuilder":null,"visualMaker":null,"extractor":null,"auditor":null})"},
  };
  start(false);
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(data.path() / "settings.json", ignored);
    if (!c.file.empty()) settings(c.file);
    const Json got = view();
    EXPECT_EQ(compact(got["slots"]), c.slots) << c.name;
    EXPECT_EQ(compact(got["defaults"]), compact(got["slots"]["strong"])) << c.name;
    EXPECT_EQ(compact(got["rolePins"]), c.pins) << c.name;
  }
}

TEST(SlotJson, TakesTheStoredModelWholeOrNothing) {
  struct Case {
    std::optional<std::string> stored;
    std::string view;
  } cases[] = {
      {std::nullopt, "null"},
      {"null", "null"},
      {"[]", "null"},
      {R"({"thinkingLevel":"high"})", "null"},
      {R"({"model":"claude"})", "null"},
      {R"({"model":{"id":"m"}})", "null"},
      {R"({"model":{"provider":"p","id":null}})", "null"},
      {R"({"model":{"id":"m","provider":"p","extra":[1]},"thinkingLevel":null})",
       R"({"model":{"id":"m","provider":"p","extra":[1]},"thinkingLevel":null})"},
      {R"({"thinkingLevel":{"odd":true},"model":{"provider":"p","id":"m"}})",
       R"({"model":{"provider":"p","id":"m"},"thinkingLevel":{"odd":true}})"},
  };
  for (const auto& c : cases) {
    std::optional<Json> stored;
    if (c.stored) stored = core::parse_json(*c.stored).value();
    EXPECT_EQ(core::dump_compact(routes::models::slot_json(stored)).value(), c.view) << c.stored.value_or("(absent)");
  }
}

TEST_F(CatalogView, RowsAndProvidersKeepTheirOrder) {
  write_file(data.path() / "auth.json", R"({"ANTHROPIC_API_KEY":"sk-ant-stored-0123456789"})");
  settings(R"({"customProvider":{"baseUrl":"http://127.0.0.1:9/v1","authMode":"keyless","models":[{"id":"local"}]}})");
  install(fs::path(VELTRANI_FAKE_CLAUDE));
  play(kSignedIn);
  start();
  const Json got = view();
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"models", "defaults", "rolePins", "slots", "providers"}));
  EXPECT_EQ(row_names(got),
            (std::vector<std::string>{"anthropic-api:claude-opus-4-1", "anthropic-api:claude-sonnet-4-5",
                                      "anthropic-api:claude-haiku-4-5", "claude-cli:opus", "claude-cli:sonnet",
                                      "claude-cli:haiku", "openai-compat:local"}));
  EXPECT_EQ(compact(got["models"][4]),
            R"x({"id":"sonnet","name":"Claude (sonnet)","provider":"claude-cli","reasoning":true,"input":["text","image"],)x"
            R"("supportedLevels":["low","medium","high","xhigh","max"],"cost":null,"contextWindow":null,"maxTokens":null,)"
            R"("capabilitiesKnown":true})");
  EXPECT_EQ(compact(got["providers"]),
            R"([{"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","keyPresent":true},)"
            R"({"id":"claude-cli","envVar":null,"keyPresent":true},)"
            R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":false},)"
            R"({"id":"openai-compat","envVar":null,"keyPresent":true}])");
}

// The program npm installs (tests/claude_cli), in a data folder of its own
// with a temporary home and no network: absent, signed out, then signed in
// through the key the test hands it after the cleaned environment.
TEST_F(CatalogView, TheRealProgramIsUsableOnlyWhenSignedIn) {
  VELTRANI_REQUIRE_REAL_PROGRAM(binary);
  const fs::path package = fs::path(VELTRANI_CLAUDE_CLI_DIR) / "node_modules" / "@anthropic-ai" / "claude-code" / "package.json";
  auto manifest = core::parse_json(read_file(package));
  ASSERT_TRUE(manifest && (*manifest)["version"].is_string()) << package;
  pin = (*manifest)["version"].get<std::string>();
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  const bridge::EnvMap offline = {{"HOME", home.string()}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  // The core's own key stays the core's: the program never sees it.
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-core-key-0123456789", 1);

  start(false, offline);
  Json got = view();
  EXPECT_EQ((*provider(got, "claude-cli"))["keyPresent"], false);

  install(*binary);
  got = view();
  EXPECT_EQ((*provider(got, "claude-cli"))["keyPresent"], false) << "signed out";
  EXPECT_EQ(row_names(got).size(), 3u) << "only the core's Anthropic rows";

  auto signed_in = offline;
  signed_in.emplace("ANTHROPIC_API_KEY", "sk-ant-test-not-a-real-key");
  start(false, signed_in);
  got = view();
  EXPECT_EQ((*provider(got, "claude-cli"))["keyPresent"], true);
  const auto rows = row_names(got);
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 3, rows.end()),
            (std::vector<std::string>{"claude-cli:opus", "claude-cli:sonnet", "claude-cli:haiku"}));
  ::unsetenv("ANTHROPIC_API_KEY");
}

// The account signed in at the real OpenID provider, its model list served
// by the loopback model API, which takes only bearers the provider calls
// live; the manager's own refresh, not the counting stand-in.
TEST_F(CatalogView, ASignedInChatGptAccountListsItsOwnModels) {
  fakes::ResponsesBackend backend;
  VELTRANI_REQUIRE_OIDC_PEER(peer, backend.api_base());
  backend.set_token_check([&peer](std::string_view token) { return peer->token_active(token); });
  backend.set_models(R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},)"
                     R"({"slug":"gpt-5-hidden","display_name":"Hidden","visibility":"hide"},)"
                     R"({"slug":"gpt-5-mini","display_name":"GPT-5 mini","visibility":"list"}]})");
  auto config = ServerConfig::create(data.path());
  config.chatgpt_endpoints = peer->endpoints();
  config.claude.pinned_version = pin;
  config.claude.env_overlay = bridge::EnvMap{{"VELTRANI_FAKE_CLI_SCENARIO", scenario_file().string()}};
  served.emplace(rt, std::move(config));
  const std::string not_usable = R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":false})";

  Json got = view();
  EXPECT_EQ(compact(*provider(got, "chatgpt-subscription")), not_usable);
  EXPECT_EQ(row_names(got), std::vector<std::string>{});
  EXPECT_EQ(backend.requests("/models").size(), 0u) << "nothing to fetch before a sign-in";

  auto manager = served->state().chatgpt;
  ASSERT_TRUE(manager);
  ASSERT_EQ(rt.block_on(manager->connect(peer->browser())), std::nullopt);
  got = view();
  EXPECT_EQ(compact(*provider(got, "chatgpt-subscription")),
            R"({"id":"chatgpt-subscription","envVar":null,"keyPresent":true})");
  EXPECT_EQ(row_names(got),
            (std::vector<std::string>{"chatgpt-subscription:gpt-5", "chatgpt-subscription:gpt-5-mini"}));
  ASSERT_EQ(got["models"].size(), 2u);
  EXPECT_EQ(got["models"][0]["name"], "GPT-5");
  EXPECT_EQ(got["models"][1]["name"], "GPT-5 mini");
  const auto fetched = backend.requests("/models");
  ASSERT_EQ(fetched.size(), 1u);
  const std::string bearer = fetched[0].header("authorization").value_or("");
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_TRUE(peer->token_active(bearer.substr(7))) << "the list was fetched with the provider's token";

  ASSERT_EQ(rt.block_on(manager->disconnect()), std::nullopt);
  got = view();
  EXPECT_EQ(compact(*provider(got, "chatgpt-subscription")), not_usable);
  EXPECT_EQ(row_names(got), std::vector<std::string>{});
  EXPECT_EQ(backend.requests("/models").size(), 1u) << "nothing fetched once disconnected";
}

}  // namespace
}  // namespace veltrani::api::testing
