// EngineRegistry: turns a model choice (provider id, model id) into a ready
// engine, says whether a provider can be used, and lists the models that
// can be chosen now. It is the agents' EngineProvider and what the turns
// and routes build engines with.
//
// Nothing is cached: every call reads the settings, the stored keys and
// the connections afresh, so a change takes effect with the next call.
// Immutable after construction; safe to call from any task at once.
//
// Providers: "anthropic-api" (the API key), "openai-compat" (the custom
// endpoint of the settings), "chatgpt-subscription" (the learner's ChatGPT
// account, through its credential manager) and "claude-cli". Without a
// ChatGPT manager a provider answers as one without a connection: never
// usable, no rows, and a build fails with "the ChatGPT connection is not
// configured". "claude-cli" is usable, and lists its rows, while its
// connection is available; its engine runs turns through the program with
// the bridge configuration given (without one: "the Claude Code connection
// is not configured").
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/engine_provider.h"
#include "agents/slots.h"
#include "api/claude_connection.h"
#include "bridge/config.h"
#include "core/json.h"
#include "platform/rt/task.h"
#include "providers/chatgpt/manager.h"
#include "store/secrets/auth_store.h"
#include "store/settings/resolved.h"

namespace veltrani::api {

// Conversation: a turn the learner started. Background: every other use.
enum class EnginePurpose { Conversation, Background };

class EngineRegistry final : public agents::EngineProvider {
 public:
  // The current settings, resolved afresh at each call.
  using SettingsSource = std::function<store::ResolvedSettings()>;

  // Engines run their turns on `executor`. `chatgpt` may be null; without
  // `claude` the Claude Code program is never usable.
  EngineRegistry(std::shared_ptr<const store::AuthStore> auth, SettingsSource settings, rt::Executor executor,
                 std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt = nullptr,
                 std::shared_ptr<const ClaudeConnection> claude = nullptr,
                 std::optional<bridge::ClaudeCliConfig> claude_bridge = std::nullopt);

  bool key_present(std::string_view provider) const override;
  // Background purpose.
  std::expected<agents::slots::EngineHandle, std::string> build(const agents::slots::ModelSpec& spec) const override;
  std::expected<agents::slots::EngineHandle, std::string> build_conversation(
      const agents::slots::ModelSpec& spec) const override;
  std::vector<agents::CatalogModel> catalog() const override { return live_catalog(); }

  // Failures are the learner-facing texts, ids in their quoted form:
  // unknown provider "x", unknown Anthropic model "x", the Anthropic API key
  // is missing, no custom endpoint is configured, "x" is not offered by the
  // custom endpoint, "x" is not in the live account catalog, or the
  // engine's own creation error.
  std::expected<agents::slots::EngineHandle, std::string> build_with_purpose(const agents::slots::ModelRef& model,
                                                                             EnginePurpose purpose) const;
  // Anthropic rows when its key is present, the Claude Code rows while its
  // connection is available, the ChatGPT account's when its manager is
  // available, then the custom endpoint's.
  std::vector<agents::CatalogModel> live_catalog() const;
  // The settings' "customProvider" section, if any.
  std::optional<core::Json> custom_provider_value() const;

 private:
  bool anthropic_key_present() const;
  std::expected<agents::slots::EngineHandle, std::string> build_anthropic(const std::string& model) const;
  std::expected<agents::slots::EngineHandle, std::string> build_custom(const std::string& model) const;
  std::expected<agents::slots::EngineHandle, std::string> build_chatgpt(const std::string& model,
                                                                        EnginePurpose purpose) const;

  std::shared_ptr<const store::AuthStore> auth_;
  SettingsSource settings_;
  rt::Executor executor_;
  std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt_;
  std::shared_ptr<const ClaudeConnection> claude_;
  std::optional<bridge::ClaudeCliConfig> claude_bridge_;
};

}  // namespace veltrani::api
