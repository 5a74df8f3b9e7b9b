/*
 * Answers which providers are usable, which models can be chosen, and builds the engine for a
 * choice. Both public build methods go through build_with_purpose, which picks a builder by the
 * provider's id. The builders look up the model, credentials and address themselves, so a caller
 * need not ask key_present first and gets a text naming what is missing. The custom endpoint has
 * one more rule: its stored key is sent only to the address it was bound to.
 */
#include "api/engines.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "api/catalog.h"
#include "bridge/engine.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "providers/anthropic/anthropic.h"
#include "providers/chatgpt/engine.h"
#include "providers/openai/openai.h"

namespace veltrani::api {
namespace {

constexpr std::string_view kLog = "veltrani_api::engines";

std::string quoted_id(std::string_view id) { return core::utf8::debug_quoted(id); }

// Returns null for a non-object, a missing key, a non-string or an empty string. The pointer leads
// into `object`, which must outlive it and stay unchanged.
const std::string* non_empty_text(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The environment's key was put there by whoever runs the program; it is
// not tied to an endpoint record.
bool custom_key_from_environment() {
  // The string copy supplies the terminating zero that a string_view does not promise; it lives
  // until getenv has returned. An empty value or one that is not valid UTF-8 counts as no key.
  const char* value = std::getenv(std::string(store::kCustomApiKey).c_str());
  return value != nullptr && *value != '\0' && core::utf8::is_valid(value);
}

}  // namespace

EngineRegistry::EngineRegistry(std::shared_ptr<const store::AuthStore> auth, SettingsSource settings,
                               rt::Executor executor, std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt,
                               std::shared_ptr<const ClaudeConnection> claude,
                               std::optional<bridge::ClaudeCliConfig> claude_bridge)
    : auth_(std::move(auth)),
      settings_(std::move(settings)),
      executor_(std::move(executor)),
      chatgpt_(std::move(chatgpt)),
      claude_(std::move(claude)),
      claude_bridge_(std::move(claude_bridge)) {}

// `settings_` must hold a callable: calling an empty std::function throws. Each call may see other
// settings, so build_custom takes one section and works on that throughout.
std::optional<core::Json> EngineRegistry::custom_provider_value() const { return settings_().custom_provider; }

bool EngineRegistry::anthropic_key_present() const {
  // Two layers to check: the lookup itself may fail, and a successful one may find no key. Both
  // count as absent here, as does an empty key.
  auto key = auth_->resolve(store::kAnthropicApiKey);
  return key && key->has_value() && !(*key)->expose().empty();
}

bool EngineRegistry::key_present(std::string_view provider) const {
  if (provider == "anthropic-api") return anthropic_key_present();
  if (provider == "openai-compat") {
    auto section = custom_provider_value();
    // The address alone makes the custom endpoint usable. No key is asked for, since an endpoint
    // may need none, and an empty model list does not matter either.
    return section && non_empty_text(*section, "baseUrl") != nullptr;
  }
  if (provider == "claude-cli") return claude_ && claude_->available();
  if (provider == "chatgpt-subscription") return chatgpt_ && chatgpt_->status().signed_in();
  return false;
}

std::vector<agents::CatalogModel> EngineRegistry::live_catalog() const {
  std::vector<agents::CatalogModel> rows;
  if (anthropic_key_present()) rows = catalog::anthropic_catalog();
  if (claude_ && claude_->available()) {
    // Held in a variable because both iterators must come from the same vector; two calls to the
    // catalog function would give two unrelated ones.
    auto claude_rows = catalog::claude_cli_catalog();
    rows.insert(rows.end(), std::make_move_iterator(claude_rows.begin()), std::make_move_iterator(claude_rows.end()));
  }
  if (chatgpt_) {
    // One copy of the status serves both the check and the rows, so the two cannot disagree if the
    // account changes meanwhile.
    const auto status = chatgpt_->status();
    if (status.available) {
      auto account = catalog::chatgpt_catalog(status.catalog);
      rows.insert(rows.end(), std::make_move_iterator(account.begin()), std::make_move_iterator(account.end()));
    }
  }
  auto custom = catalog::custom_catalog(custom_provider_value());
  rows.insert(rows.end(), std::make_move_iterator(custom.begin()), std::make_move_iterator(custom.end()));
  return rows;
}

std::expected<agents::slots::EngineHandle, std::string> EngineRegistry::build(
    const agents::slots::ModelSpec& spec) const {
  return build_with_purpose(spec.model, EnginePurpose::Background);
}

std::expected<agents::slots::EngineHandle, std::string> EngineRegistry::build_conversation(
    const agents::slots::ModelSpec& spec) const {
  return build_with_purpose(spec.model, EnginePurpose::Conversation);
}

std::expected<agents::slots::EngineHandle, std::string> EngineRegistry::build_with_purpose(
    const agents::slots::ModelRef& model, EnginePurpose purpose) const {
  // Ids are compared exactly, case included: "Anthropic-api" falls through to the unknown provider
  // text. Only the ChatGPT builder takes the purpose; the others build the same engine for either.
  if (model.provider == "anthropic-api") return build_anthropic(model.id);
  if (model.provider == "openai-compat") return build_custom(model.id);
  if (model.provider == "chatgpt-subscription") return build_chatgpt(model.id, purpose);
  if (model.provider == "claude-cli") {
    if (!claude_ || !claude_bridge_) return std::unexpected("the Claude Code connection is not configured");
    return std::make_shared<bridge::ClaudeCliEngine>(*claude_bridge_, model.id, executor_);
  }
  return std::unexpected("unknown provider " + quoted_id(model.provider));
}

std::expected<agents::slots::EngineHandle, std::string> EngineRegistry::build_anthropic(
    const std::string& model) const {
  auto rows = catalog::anthropic_catalog();
  auto row = std::ranges::find(rows, model, &agents::CatalogModel::id);
  // The model comes before the key, so an unknown id is reported as such even when no key is
  // stored.
  if (row == rows.end()) return std::unexpected("unknown Anthropic model " + quoted_id(model));
  auto key = auth_->resolve(store::kAnthropicApiKey);
  // A failed lookup gives the same text as a missing key; the cause is not passed on.
  if (!key || !key->has_value() || (*key)->expose().empty()) {
    return std::unexpected("the Anthropic API key is missing");
  }
  providers::AnthropicConfig config(std::move(**key));
  // Whoever starts the program may send the Messages API through a proxy
  // of theirs (or a test's loopback stand-in), as Anthropic's own tools do.
  if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base != nullptr && *base != '\0') config.base_url = base;
  auto engine = providers::AnthropicEngine::create(std::move(config), catalog::model_card(*row), executor_);
  if (!engine) return std::unexpected(engine.error().message());
  return std::move(*engine);
}

// The purpose decides the engine's admission: background work observes the
// learner's consent and the background token.
std::expected<agents::slots::EngineHandle, std::string> EngineRegistry::build_chatgpt(const std::string& model,
                                                                                     EnginePurpose purpose) const {
  if (!chatgpt_) return std::unexpected("the ChatGPT connection is not configured");
  const auto status = chatgpt_->status();
  // `entry` points into `status`, so the local copy has to live until the engine has been created.
  auto entry = std::ranges::find(status.catalog, model, &providers::chatgpt::CatalogEntry::slug);
  if (entry == status.catalog.end()) return std::unexpected(quoted_id(model) + " is not in the live account catalog");
  auto engine = providers::chatgpt::ChatGptEngine::for_catalog_model(chatgpt_, *entry,
                                                                     purpose == EnginePurpose::Background, executor_);
  if (!engine) return std::unexpected(engine.error().message());
  return std::move(*engine);
}

std::expected<agents::slots::EngineHandle, std::string> EngineRegistry::build_custom(const std::string& model) const {
  auto section = custom_provider_value();
  // `base_url` points into `section`, which must therefore stay alive and unchanged below. A
  // non-null result also proves that `section` holds an object, which the unchecked section->find
  // relies on.
  const std::string* base_url = section ? non_empty_text(*section, "baseUrl") : nullptr;
  if (base_url == nullptr) return std::unexpected("no custom endpoint is configured");
  auto rows = catalog::custom_catalog(section);
  auto row = std::ranges::find(rows, model, &agents::CatalogModel::id);
  if (row == rows.end()) return std::unexpected(quoted_id(model) + " is not offered by the custom endpoint");

  providers::OpenAiCompatConfig config{*base_url, std::nullopt};
  auto mode = section->find("authMode");
  // Any other mode, or none, leaves the key unset without looking it up. In "apiKey" mode a failed
  // or empty lookup does not stop the build either: the engine is made without a key.
  if (mode != section->end() && mode->is_string() && mode->get_ref<const std::string&>() == "apiKey") {
    auto key = auth_->resolve(store::kCustomApiKey);
    if (key && key->has_value()) {
      // A stored key goes only to the endpoint it was entered for: whoever
      // can change the settings' address must not be able to have the key
      // sent to a host of their choosing.
      auto binding = auth_->custom_binding();
      const bool bound_here = binding && binding->has_value() && (*binding)->base_url == *base_url;
      if (custom_key_from_environment() || bound_here) {
        config.api_key = std::move(**key);
      } else {
        // Only the key is held back; the engine is still built and its requests go out without
        // one.
        logging::warn(kLog, "the custom endpoint's stored key was entered for another address; not sending it");
      }
    }
  }
  auto engine = providers::OpenAiCompatEngine::create(std::move(config), catalog::model_card(*row), executor_);
  if (!engine) return std::unexpected(engine.error().message());
  return std::move(*engine);
}

}  // namespace veltrani::api
