/*
 * Tests the path from raw settings JSON to an admitted engine or a refusal. The table tests cover
 * parsing and resolution alone, with no provider. The Admission fixture adds a FakeProvider whose
 * credentials, build failures and image support each test sets by hand, and whose `built` list
 * shows which specs reached the build step. Envelopes are compared as whole dumped strings, so a
 * change of wording, of key order or an extra field fails a test.
 */
#include "agents/slots.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agents/engine_provider.h"
#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"

namespace veltrani::agents::slots {
namespace {

using core::Json;
using engine::ThinkingLevel;

// Builds a slot value in the shape the settings store. A null level leaves the "thinkingLevel" key
// out altogether, which differs from a level that is present but unknown.
Json slot(const char* provider, const char* id, const char* level = nullptr) {
  Json v = {{"model", {{"provider", provider}, {"id", id}}}};
  if (level) v["thinkingLevel"] = level;
  return v;
}

// Credentials by provider id, build failures by model id, and whether the
// engines it builds read images.
class FakeProvider final : public EngineProvider {
 public:
  explicit FakeProvider(rt::Executor ex) : ex_(std::move(ex)) {}

  bool key_present(std::string_view provider) const override { return keys.contains(std::string(provider)); }
  std::expected<EngineHandle, std::string> build(const ModelSpec& spec) const override {
    // Recorded before the failure lookup, so an attempt that fails is counted too. `built` is
    // mutable because `build` is const in the interface.
    built.push_back(spec);
    if (const auto it = failures.find(spec.model.id); it != failures.end()) return std::unexpected(it->second);
    auto engine = std::make_shared<fakes::ScriptedEngine>(
        ex_, engine::EngineIdentity{spec.model.provider, spec.model.id, spec.model.id});
    // Image input is added on top of the engine's default modalities only when a test asks for it.
    // The flag is read at build time, so changing it affects later builds and not engines already
    // handed out.
    if (images) engine->capabilities_.input_modalities.push_back(engine::Modality::Image);
    return engine;
  }
  std::expected<EngineHandle, std::string> build_conversation(const ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<CatalogModel> catalog() const override { return {}; }

  // Providers outside this set, such as claude-cli, count as having no credential. Tests rely on
  // that to reach the missing-key refusals.
  std::set<std::string> keys{"anthropic-api", "openai-compat"};
  std::map<std::string, std::string> failures;
  bool images = false;
  mutable std::vector<ModelSpec> built;

 private:
  rt::Executor ex_;
};

TEST(ModelSlots, LinksFromSettingsValues) {
  struct Case {
    std::optional<Json> value;
    ChainLink link;
  };
  // The rows go from absent and non-object values to half-usable ones. A blank provider drops the
  // model but keeps the level low. A model given as plain text, or with a numeric id, is no model.
  // "HIGH" and an object are no levels, so level names are matched with their case.
  const Case cases[] = {
      {std::nullopt, {}},
      {Json("strong"), {}},
      {Json::parse(R"({"model":{"provider":" anthropic-api ","id":"\tm1 "},"thinkingLevel":"high"})"),
       {ModelRef{"anthropic-api", "m1"}, ThinkingLevel::High}},
      {Json::parse(R"({"model":{"provider":"  ","id":"m1"},"thinkingLevel":"low"})"), {std::nullopt, ThinkingLevel::Low}},
      {Json::parse(R"({"model":"anthropic-api:m1","thinkingLevel":"HIGH"})"), {}},
      {Json::parse(R"({"model":{"provider":"p","id":7},"thinkingLevel":{"high":null}})"), {}},
      {Json::parse(R"({"thinkingLevel":"max"})"), {std::nullopt, ThinkingLevel::Max}},
  };
  for (const auto& c : cases) EXPECT_EQ(link_from_value(c.value), c.link) << (c.value ? c.value->dump() : "absent");
}

TEST(ModelSlots, RoleResolution) {
  struct Case {
    const char* name;
    store::ResolvedSettings settings;
    Role role;
    std::expected<ModelSpec, Refusal> expected;
  };
  // Leaves `student_fallback` at its default, which the fallback rows below need to be on. The
  // copy that follows differs only in switching it off.
  store::ResolvedSettings strong_only;
  strong_only.strong_slot = slot("anthropic-api", "big", "medium");
  store::ResolvedSettings strong_only_no_fallback = strong_only;
  strong_only_no_fallback.student_fallback = false;

  store::ResolvedSettings pinned;
  // The three pins have different gaps: a level without a model, a model whose id is blank, and a
  // model without a level.
  pinned.agent_models = Json::parse(R"({"visualMaker":{"thinkingLevel":"high"},
      "researcher":{"model":{"provider":"openai-compat","id":" "},"thinkingLevel":"low"},
      "auditor":{"model":{"provider":"openai-compat","id":"aud"}}})");
  // Each tier holds a different model id, so the expected spec shows which link won. The eyes slot
  // has no level on purpose: a level in a vision result must then come from the pin.
  pinned.vision_slot = slot("anthropic-api", "eyes");
  pinned.cheap_slot = slot("openai-compat", "small", "minimal");
  pinned.strong_slot = slot("anthropic-api", "big", "max");

  // For Researcher the pin's blank id gives no model but its level low is kept, so "small" runs at
  // low and not at its own minimal. For Auditor the pin wins at once, so the minimal on the cheap
  // slot is not reached and the level stays empty.
  const Case cases[] = {
      {"a pin with only a level lends it to the vision model", pinned, Role::VisualMaker,
       ModelSpec{{"anthropic-api", "eyes"}, Slot::Vision, ThinkingLevel::High}},
      {"a pin without a usable model still lends its level", pinned, Role::Researcher,
       ModelSpec{{"openai-compat", "small"}, Slot::Cheap, ThinkingLevel::Low}},
      {"a level behind the chosen link is never used", pinned, Role::Auditor,
       ModelSpec{{"openai-compat", "aud"}, Slot::Cheap, std::nullopt}},
      {"roles without a pin start at their tier", pinned, Role::Titler,
       ModelSpec{{"openai-compat", "small"}, Slot::Cheap, ThinkingLevel::Minimal}},
      {"the PDF reader reads the vision slot", pinned, Role::PdfReader,
       ModelSpec{{"anthropic-api", "eyes"}, Slot::Vision, std::nullopt}},
      {"the student fallback takes the strong model", strong_only, Role::Researcher,
       ModelSpec{{"anthropic-api", "big"}, Slot::Strong, ThinkingLevel::Medium}},
      {"without the fallback the tier is missing", strong_only_no_fallback, Role::Researcher,
       std::unexpected(Refusal{Refusal::ModelsNotConfigured{{Slot::Cheap}}})},
      {"without the fallback a vision role names vision", strong_only_no_fallback, Role::PdfReader,
       std::unexpected(Refusal{Refusal::ModelsNotConfigured{{Slot::Vision}}})},
      {"nothing set, fallback on: strong is missing", store::ResolvedSettings{}, Role::SubjectInferrer,
       std::unexpected(Refusal{Refusal::ModelsNotConfigured{{Slot::Strong}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_role(c.settings, c.role), c.expected) << c.name;
}

TEST(ModelSlots, ConversationModel) {
  store::ResolvedSettings settings;
  settings.strong_slot = slot("anthropic-api", "big", "high");
  // Wraps the settings in an optional even when both parts are empty, so "a session with nothing
  // chosen" can be told from "no session".
  const auto session = [](std::optional<store::session::ModelRef> model, std::optional<std::string> level) {
    store::SessionModelSettings s;
    s.model = std::move(model);
    s.thinking_level = std::move(level);
    return std::optional(s);
  };
  EXPECT_EQ(resolve_conversation(settings, std::nullopt),
            (ModelSpec{{"anthropic-api", "big"}, Slot::Strong, ThinkingLevel::High}));
  // The spaces around " own " survive, which shows that a session's model id is not trimmed. The
  // strong slot's high is not lent to it.
  EXPECT_EQ(resolve_conversation(settings, session(store::session::ModelRef{"openai-compat", " own "}, std::nullopt)),
            (ModelSpec{{"openai-compat", " own "}, Slot::Strong, std::nullopt}))
      << "a session's own model runs without the strong slot's level";
  EXPECT_EQ(resolve_conversation(settings, session(std::nullopt, "low")),
            (ModelSpec{{"anthropic-api", "big"}, Slot::Strong, ThinkingLevel::Low}));
  // "loud" names no level, so it counts as unset and the strong slot's high applies.
  EXPECT_EQ(resolve_conversation(settings, session(std::nullopt, "loud")),
            (ModelSpec{{"anthropic-api", "big"}, Slot::Strong, ThinkingLevel::High}));
  // A valid level alone cannot replace the missing strong model.
  EXPECT_EQ(resolve_conversation(store::ResolvedSettings{}, session(std::nullopt, "low")),
            std::unexpected(Refusal{Refusal::ModelsNotConfigured{{Slot::Strong}}}));
}

class Admission : public ::testing::Test {
 protected:
  // Must stay above `provider`: members are initialized in declaration order, and the provider
  // takes its executor from this runtime.
  rt::Runtime runtime{1, 1};
  FakeProvider provider{runtime.executor()};
};

TEST_F(Admission, VisionCheckOnlyForStandIns) {
  store::ResolvedSettings fallback;
  // Only the strong slot is set. PdfReader has no pin and finds no vision model, so its chain ends
  // at m1 tagged Strong, which is the case the image check looks at.
  fallback.strong_slot = slot("anthropic-api", "m1");
  const auto refused = admit_role(provider, fallback, Role::PdfReader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal{Refusal::VisionNotSupported{"anthropic-api:m1"}});
  EXPECT_EQ(refused.error().human(),
            "This needs a model that can look at images, and anthropic-api:m1 (standing in via the student fallback) "
            "cannot. Pick a vision-capable model under Settings → Models.");
  // The envelope has no field for the model, and "error" comes before "code" in the dump.
  EXPECT_EQ(refused.error().envelope().dump(),
            R"({"error":")" + refused.error().human() + R"(","code":"vision_not_supported"})");

  // The same settings pass once the engine reads images, so the refusal depended on the capability
  // and not on the slot alone.
  provider.images = true;
  EXPECT_TRUE(admit_role(provider, fallback, Role::PdfReader));

  provider.images = false;
  store::ResolvedSettings vision;
  // The same model id as above, and again without image support. It is admitted because a model
  // chosen in the vision slot is taken at the user's word.
  vision.vision_slot = slot("anthropic-api", "m1");
  const auto admitted = admit_role(provider, vision, Role::VisualMaker);
  ASSERT_TRUE(admitted);
  EXPECT_EQ((*admitted)->identity().model, "m1");
  // Researcher also lands on the strong model that cannot read images, but its role does not need
  // them.
  EXPECT_TRUE(admit_role(provider, fallback, Role::Researcher)) << "text roles never ask";
}

TEST_F(Admission, MissingProvidersAndBuildFailures) {
  store::ResolvedSettings settings;
  // Neither provider is in the fake's key set. Extractor reaches the first through the cheap slot,
  // and VisualMaker the second through the vision slot.
  settings.cheap_slot = slot("claude-cli", "sonnet");
  settings.vision_slot = slot("chatgpt-subscription", "g");
  const auto cli = admit_role(provider, settings, Role::Extractor);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().envelope().dump(),
            R"({"error":"The Claude integration is unavailable — connect Claude under Settings → Providers.",)"
            R"("code":"provider_key_missing","provider":"claude-cli","slots":["cheap"]})");
  // Has to run before the build failure below, which adds an entry to `built`.
  EXPECT_TRUE(provider.built.empty()) << "no engine is built without a credential";

  const auto account = admit_role(provider, settings, Role::VisualMaker);
  ASSERT_FALSE(account);
  // Any provider id other than claude-cli gets the general credential sentence.
  EXPECT_EQ(account.error().human(),
            "The chatgpt-subscription credential is missing. Add it under Settings → Providers.");

  store::ResolvedSettings fallback;
  // This provider has a credential, so admission gets as far as the build, where the failure keyed
  // by the model id "gone" is returned.
  fallback.strong_slot = slot("anthropic-api", "gone");
  fallback.agent_models = Json::parse(R"({"demoBuilder":{"thinkingLevel":"low"}})");
  provider.failures["gone"] = "unknown model gone";
  const auto broken = admit_role(provider, fallback, Role::DemoBuilder);
  ASSERT_FALSE(broken);
  // The code is the same as for a missing credential; the build error shows in the sentence and
  // again, unchanged, in "detail".
  EXPECT_EQ(broken.error().envelope().dump(),
            R"({"error":"The anthropic-api engine could not be started: unknown model gone. Check it under )"
            R"(Settings → Providers.","code":"provider_key_missing","provider":"anthropic-api","slots":["cheap"],)"
            R"("detail":"unknown model gone"})")
      << "the tier is the role's, not the fallback's";
  // The two earlier refusals left no entry, so the single one is the failed attempt. It carries
  // Strong as the model's source, while the envelope above names cheap.
  ASSERT_EQ(provider.built.size(), 1u);
  EXPECT_EQ(provider.built[0], (ModelSpec{{"anthropic-api", "gone"}, Slot::Strong, ThinkingLevel::Low}));
}

TEST(Refusals, ModelsNotConfiguredTexts) {
  const Refusal one{Refusal::ModelsNotConfigured{{Slot::Cheap}}};
  EXPECT_EQ(one.envelope().dump(),
            R"({"error":"No model is configured for the cheap slot. Pick one under Settings → Models.",)"
            R"("code":"models_not_configured","missing":["cheap"]})");
  // More than one slot appears both in the sentence and in "missing", in the order given.
  const Refusal two{Refusal::ModelsNotConfigured{{Slot::Cheap, Slot::Vision}}};
  EXPECT_EQ(two.human(), "No model is configured for the cheap, vision slot. Pick one under Settings → Models.");
  EXPECT_EQ(two.envelope()["missing"].dump(), R"(["cheap","vision"])");
}

TEST(ModelSlots, RoleTable) {
  EXPECT_EQ(pin_key(Role::DemoBuilder), "demoBuilder");
  EXPECT_EQ(pin_key(Role::VisualMaker), "visualMaker");
  // An image role without a pin: having a vision tier does not imply a pin key, as VisualMaker on
  // the line above has both.
  EXPECT_EQ(pin_key(Role::PdfReader), std::nullopt);
  EXPECT_EQ(role_for_job_kind("pdf"), Role::PdfReader);
  EXPECT_EQ(role_for_job_kind("visual"), Role::VisualMaker);
  // An unknown job kind gives no role and does not fall back to a default one.
  EXPECT_EQ(role_for_job_kind("quiz"), std::nullopt);
  EXPECT_EQ(tier(Role::SubjectInferrer), Slot::Cheap);
  EXPECT_EQ((ModelRef{"anthropic-api", "m1"}.stamp()), "anthropic-api:m1");
}

}  // namespace
}  // namespace veltrani::agents::slots
