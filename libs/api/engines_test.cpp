// The engine registry over a temporary data folder: which providers are
// usable, the live catalog's order, the build failures and where the
// custom endpoint's key goes.
#include "api/engines.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/testing/test_support.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/engine.h"
#include "providers/chatgpt/testing/account.h"
#include "store/settings/settings.h"

namespace veltrani::api {
namespace {

using agents::slots::ModelRef;
using agents::slots::ModelSpec;

// Each test gets its own data folder. The helpers write real settings and key files there, and
// registry() reads them through the same stores as the program, so a test changes the outcome by
// changing a file.
class EngineRegistryTest : public ::testing::Test {
 protected:
  // Keys in the process environment would be picked up besides the stored ones, so a developer's
  // own could change the results. Clearing them for each test also undoes a setenv made by an
  // earlier one.
  EngineRegistryTest() {
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("VELTRANI_CUSTOM_API_KEY");
  }

  void settings(std::string_view json) { testing::write_file(data.path() / "settings.json", json); }
  // `section` is pasted in as raw JSON and the whole settings file is replaced, so nothing from an
  // earlier call remains.
  void custom_section(std::string_view section) {
    settings(R"({"customProvider":)" + std::string(section) + "}");
  }
  // A failed ASSERT in a helper leaves only the helper; the test goes on with its failure
  // recorded.
  void anthropic_key(std::string_view key) { ASSERT_TRUE(auth().set("ANTHROPIC_API_KEY", key)); }
  store::AuthStore auth() const { return store::AuthStore(core::DataDir(data.path())); }

  EngineRegistry registry(std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt = nullptr) {
    auto path = data.path() / "settings.json";
    // The path is captured by value because the registry keeps the lambda after this function has
    // returned. The file is loaded at every call, not once at construction.
    return EngineRegistry(std::make_shared<store::AuthStore>(auth()),
                          [path] { return store::settings::resolve(store::settings::load(path)); }, rt.executor(),
                          std::move(chatgpt));
  }

  std::vector<std::string> catalog_ids(std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt = nullptr) {
    std::vector<std::string> out;
    for (const auto& row : registry(std::move(chatgpt)).live_catalog()) out.push_back(row.provider + ":" + row.id);
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the folder's object
  // still exists.
  testing::TempDir data;
  rt::Runtime rt{2, 1};
};

// A connection whose state is just the `up` flag. refresh leaves it alone, so availability changes
// only where the test says so.
class ClaudeConnectionStub final : public ClaudeConnection {
 public:
  rt::Task<void> refresh() override { co_return; }
  bool available() const override { return up; }
  bool up = false;
};

TEST_F(EngineRegistryTest, ClaudeCodeRowsAndEnginesFollowTheConnection) {
  auto claude = std::make_shared<ClaudeConnectionStub>();
  bridge::ClaudeCliConfig bridge;
  bridge.cli_path = data.path() / "cli" / "claude";
  auto path = data.path() / "settings.json";
  // This one registry serves the whole test. The flag and the key change after it was built, which
  // shows that it keeps no earlier answer.
  EngineRegistry r(std::make_shared<store::AuthStore>(auth()),
                   [path] { return store::settings::resolve(store::settings::load(path)); }, rt.executor(), nullptr,
                   claude, bridge);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : r.live_catalog()) out.push_back(row.provider + ":" + row.id);
    return out;
  };
  EXPECT_FALSE(r.key_present("claude-cli"));
  EXPECT_TRUE(ids().empty());
  claude->up = true;
  EXPECT_TRUE(r.key_present("claude-cli"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude-cli:opus", "claude-cli:sonnet", "claude-cli:haiku"}));
  // The three Anthropic rows now take places 0 to 2 and push the first Claude Code row from 0 to
  // 3.
  anthropic_key("sk-1");
  EXPECT_EQ(ids()[3], "claude-cli:opus");  // after Anthropic's rows
  auto built = r.build_with_purpose(ModelRef{"claude-cli", "sonnet"}, EnginePurpose::Conversation);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->identity(), (engine::EngineIdentity{"claude-cli", "sonnet", "Claude (sonnet)"}));
  EXPECT_FALSE((*built)->pricing());
}

TEST_F(EngineRegistryTest, WhichProvidersAreUsable) {
  auto r = registry();
  for (const char* p : {"anthropic-api", "openai-compat", "chatgpt-subscription", "claude-cli", "xai"}) {
    EXPECT_FALSE(r.key_present(p)) << p;
  }
  EXPECT_TRUE(catalog_ids().empty());

  // An empty key is stored without an error but must still count as no key.
  anthropic_key("");
  EXPECT_FALSE(registry().key_present("anthropic-api"));
  anthropic_key("sk-1");
  EXPECT_TRUE(registry().key_present("anthropic-api"));
  EXPECT_FALSE(registry().key_present("Anthropic-api"));

  custom_section(R"({"baseUrl":""})");
  EXPECT_FALSE(registry().key_present("openai-compat"));
  custom_section(R"({"baseUrl":"http://127.0.0.1:9"})");  // no models: usable, no rows
  EXPECT_TRUE(registry().key_present("openai-compat"));
  EXPECT_EQ(catalog_ids(), (std::vector<std::string>{"anthropic-api:claude-opus-4-1", "anthropic-api:claude-sonnet-4-5",
                                                     "anthropic-api:claude-haiku-4-5"}));

  custom_section(R"({"baseUrl":"http://127.0.0.1:9","models":["local"]})");
  EXPECT_EQ(catalog_ids().back(), "openai-compat:local");
  EXPECT_EQ(catalog_ids().size(), 4u);
  ASSERT_TRUE(registry().custom_provider_value());
  EXPECT_EQ((*registry().custom_provider_value())["models"][0], "local");
}

TEST_F(EngineRegistryTest, BuildFailuresNameWhatIsMissing) {
  // With an endpoint and one model configured, the "openai-compat" case gets past the address
  // check and fails at the model lookup. No Anthropic key is stored, so a known model there fails
  // at the key.
  custom_section(R"({"baseUrl":"http://127.0.0.1:9","models":["local"]})");
  struct Case {
    ModelRef model;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"xai", "grok"}, R"(unknown provider "xai")"},
      {{"Anthropic-api", "claude-haiku-4-5"}, R"(unknown provider "Anthropic-api")"},
      // The model is checked before the key.
      {{"anthropic-api", "claude-2"}, R"(unknown Anthropic model "claude-2")"},
      {{"anthropic-api", "claude-haiku-4-5"}, "the Anthropic API key is missing"},
      {{"openai-compat", "z\"z"}, R"("z\"z" is not offered by the custom endpoint)"},
      {{"chatgpt-subscription", "gpt"}, "the ChatGPT connection is not configured"},
      {{"claude-cli", "opus"}, "the Claude Code connection is not configured"},
  };
  auto r = registry();
  for (const auto& c : cases) {
    // Either purpose must give the same text, as the failures all come before the purpose has any
    // effect.
    for (auto purpose : {EnginePurpose::Conversation, EnginePurpose::Background}) {
      auto built = r.build_with_purpose(c.model, purpose);
      ASSERT_FALSE(built) << c.want;
      EXPECT_EQ(built.error(), c.want);
    }
  }
  // Without the section, build_custom stops at its first check, before it looks for the model.
  settings("{}");
  EXPECT_EQ(registry().build_with_purpose({"openai-compat", "local"}, EnginePurpose::Conversation).error(),
            "no custom endpoint is configured");
}

TEST_F(EngineRegistryTest, TheChatGptAccountFollowsSignInAndDisconnect) {
  providers::chatgpt::testing::Account account;
  // The account offers two models: gpt-5, which the catalog knows more about than this reply says,
  // and house-model, which it does not know.
  account.backend.set_models(
      R"({"models":[{"visibility":"list","slug":"gpt-5","display_name":"GPT-5","supported_reasoning_levels":[]},)"
      R"({"visibility":"list","slug":"house-model","display_name":"House"}]})");
  anthropic_key("sk-1");
  custom_section(R"({"baseUrl":"http://127.0.0.1:9","models":["local"]})");
  const auto m = account.manager;
  // The manager exists but nobody is signed in. The build therefore fails at the catalog lookup,
  // not with the "not configured" text kept for a missing manager.
  EXPECT_FALSE(registry(m).key_present("chatgpt-subscription"));
  EXPECT_EQ(registry(m).build_with_purpose({"chatgpt-subscription", "gpt-5"}, EnginePurpose::Conversation).error(),
            R"("gpt-5" is not in the live account catalog)");

  // The sign-in comes first and the catalog is fetched for that account; the rows and the build
  // below both depend on it.
  ASSERT_EQ(account.sign_in(), std::nullopt);
  ASSERT_EQ(account.refresh_catalog(), std::nullopt);
  EXPECT_TRUE(registry(m).key_present("chatgpt-subscription"));
  EXPECT_FALSE(registry().key_present("chatgpt-subscription")) << "no manager, no provider";
  EXPECT_EQ(catalog_ids(m),
            (std::vector<std::string>{"anthropic-api:claude-opus-4-1", "anthropic-api:claude-sonnet-4-5",
                                      "anthropic-api:claude-haiku-4-5", "chatgpt-subscription:gpt-5",
                                      "chatgpt-subscription:house-model", "openai-compat:local"}));
  const auto rows = registry(m).live_catalog();
  // Places 0 to 2 are Anthropic's, so the account's two models are at 3 and 4. Neither context
  // size below is in the account's reply: gpt-5 gets 400000 as a known model, house-model the
  // fallback of 32000.
  const auto& gpt5 = rows[3];
  EXPECT_EQ(gpt5.label, "GPT-5");
  EXPECT_FALSE(gpt5.reasoning) << "an empty level list from the account means off";
  EXPECT_TRUE(gpt5.images);
  EXPECT_EQ(gpt5.context_window, 400000u);
  EXPECT_FALSE(gpt5.prices);
  EXPECT_TRUE(gpt5.capabilities_known);
  EXPECT_FALSE(rows[4].capabilities_known);
  EXPECT_EQ(rows[4].context_window, 32000u);

  for (auto [purpose, background] : {std::pair{EnginePurpose::Conversation, false}, {EnginePurpose::Background, true}}) {
    auto built = registry(m).build_with_purpose({"chatgpt-subscription", "gpt-5"}, purpose);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)->identity(), (engine::EngineIdentity{"chatgpt-subscription", "gpt-5", "GPT-5"}));
    // The handle exposes only the general engine interface, so the cast reaches the concrete class
    // that has background(). The pointer does not own the engine; `built` keeps it alive.
    auto* chatgpt = dynamic_cast<const providers::chatgpt::ChatGptEngine*>(built->get());
    ASSERT_NE(chatgpt, nullptr);
    EXPECT_EQ(chatgpt->background(), background);
  }

  // Runs on the account's own runtime, not the fixture's. Both account rows then go, leaving four
  // of six: three from Anthropic and the custom one.
  ASSERT_EQ(account.runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_FALSE(registry(m).key_present("chatgpt-subscription"));
  EXPECT_EQ(catalog_ids(m).size(), 4u);
}

TEST_F(EngineRegistryTest, BuildsTheAnthropicEngineForABuiltInModel) {
  anthropic_key("sk-1");
  const ModelSpec sonnet{ModelRef{"anthropic-api", "claude-sonnet-4-5"}, agents::slots::Slot::Strong, std::nullopt};
  auto built = registry().build_conversation(sonnet);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->identity().provider, "anthropic-api");
  EXPECT_EQ((*built)->identity().model, "claude-sonnet-4-5");
  // Written as 3 * 0.1 because the comparison is exact: in doubles the product is
  // 0.30000000000000004, which is not equal to 0.3.
  EXPECT_EQ((*built)->pricing(), (engine::Pricing{3, 15, 3 * 0.1, 3.75}));
  EXPECT_TRUE((*built)->capabilities().supports_images());
}

// One turn through the built custom engine against a loopback endpoint;
// what the endpoint saw as the authorization header.
class CustomKeyTest : public EngineRegistryTest {
 protected:
  // Plays one whole turn with a registry made from the current files and returns the header of the
  // newest request, or nullopt when that request had none. Call it once per change of settings or
  // key.
  std::optional<std::string> authorization_sent() {
    // The reply must be waiting before the turn starts, since the server only answers from its
    // script.
    server.enqueue(fakes::sse_reply(fakes::ChatCompletionsStream().text("hi").finish("stop")));
    const ModelSpec local{ModelRef{"openai-compat", "local"}, agents::slots::Slot::Strong, std::nullopt};
    auto built = registry().build_conversation(local);
    EXPECT_TRUE(built) << built.error();
    if (!built) return "not built";
    // The engine is a parameter, not a capture: a coroutine keeps its parameters in its frame
    // across suspensions, while captures would live in the lambda object.
    auto turn = [](std::shared_ptr<engine::Engine> e) -> rt::Task<void> {
      engine::TurnRequest request;
      request.model = "local";
      request.messages.push_back(engine::Message::user_text("hello"));
      auto stream = e->start_turn(std::move(request));
      // Reading the stream to its end makes sure the exchange is over before the server's requests
      // are inspected.
      while (co_await stream.next()) {
      }
    };
    rt.block_on(turn(*built));
    auto seen = server.requests();
    // The server's list grows over the whole test, so the third call expects three requests. This
    // also proves that each turn sent exactly one, and that the last entry belongs to this turn.
    EXPECT_EQ(seen.size(), ++turns);
    return seen.empty() ? std::nullopt : seen.back().header("authorization");
  }
  void section(std::string_view auth_mode) {
    custom_section(R"({"baseUrl":")" + server.base_url() + R"(","authMode":")" + std::string(auth_mode) +
                   R"(","models":["local"]})");
  }
  // The address given here is the one the key is bound to; it need not match the one in the
  // settings, which is what the test varies.
  void store_key(std::string_view key, std::string base_url) {
    ASSERT_TRUE(auth().set_custom_endpoint(key, store::CustomBinding{"n1", std::move(base_url), "apiKey"}));
  }

  fakes::ScriptedServer server;
  std::size_t turns = 0;
};

TEST_F(CustomKeyTest, TheKeyGoesOnlyWithApiKeyModeAndOnlyToTheAddressItWasEnteredFor) {
  section("apiKey");
  EXPECT_EQ(authorization_sent(), std::nullopt);  // no key anywhere: built without one

  store_key("sk-bound", server.base_url());
  EXPECT_EQ(authorization_sent(), "Bearer sk-bound");

  // The key is still stored and bound to this very address; the mode alone keeps it back.
  section("keyless");
  EXPECT_EQ(authorization_sent(), std::nullopt);

  // The address in the settings changed after the key was entered.
  section("apiKey");
  store_key("sk-bound", "https://elsewhere.example");
  EXPECT_EQ(authorization_sent(), std::nullopt);

  ::setenv("VELTRANI_CUSTOM_API_KEY", "sk-env", 1);
  // The stored binding still names the other address, yet the key is sent: one from the
  // environment is not held to a binding.
  EXPECT_EQ(authorization_sent(), "Bearer sk-env");
}

}  // namespace
}  // namespace veltrani::api
