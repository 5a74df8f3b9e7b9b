#include "store/secrets/migrate.h"

#include "logging/log.h"
#include "store/secrets/auth_store.h"
#include "store/secrets/chatgpt_credentials.h"

namespace veltrani::store::migrate {

namespace {
constexpr std::string_view kTarget = "store::credentials";
}  // namespace

Migration migrate_plaintext(const core::DataDir& dir, const SecretStore& secrets) {
  Migration out;
  if (!secrets.in_use()) return out;

  if (auto moved = AuthStore(dir).with_secrets(secrets).migrate_to_keychain(); moved) {
    out.api_keys = *moved;
  } else {
    ++out.failed;
    logging::warn(kTarget, "API keys were not moved to the keychain this launch",
                  {{"file", "auth.json"}, {"error", moved.error().message()}});
  }
  if (auto moved = ChatGptCredentialsFile(dir).with_secrets(secrets).migrate_to_keychain(); moved) {
    out.chatgpt_tokens = *moved;
  } else {
    ++out.failed;
    logging::warn(kTarget, "ChatGPT tokens were not moved to the keychain this launch",
                  {{"file", "chatgpt-credentials.json"}, {"error", moved.error().message()}});
  }
  if (std::size_t total = out.api_keys + out.chatgpt_tokens; total > 0) {
    logging::info(kTarget, "moved plaintext credentials into the system keychain",
                  {{"migrated", total},
                   {"api_keys", out.api_keys},
                   {"chatgpt_tokens", out.chatgpt_tokens},
                   {"backend", secrets.backend_name().value_or("")}});
  }
  return out;
}

}  // namespace veltrani::store::migrate
