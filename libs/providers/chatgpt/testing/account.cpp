#include "providers/chatgpt/testing/account.h"

#include <unistd.h>

#include <atomic>

namespace veltrani::providers::chatgpt::testing {

namespace fs = std::filesystem;

namespace {
std::atomic<int> next_account{0};
}  // namespace

Account::Account()
    : root(fs::temp_directory_path() /
           ("chatgpt-account-" + std::to_string(::getpid()) + "-" + std::to_string(next_account++))),
      secrets(store::SecretStore::select(std::shared_ptr<store::SecretBackend>(secrets_backend))),
      service(std::string(kBootstrapClientId), backend.api_base()) {
  fs::remove_all(root);
  fs::create_directories(root);
  backend.set_token_check([&service = service](std::string_view token) { return service.access_token_live(token); });
  manager = make_manager();
}

Account::~Account() {
  backend.set_token_check(nullptr);
  manager.reset();
  fs::remove_all(root);
}

std::shared_ptr<CredentialManager> Account::make_manager(ManagerOptions options) {
  auto file = store::ChatGptCredentialsFile(core::DataDir(root)).with_secrets(secrets);
  return CredentialManager::create(file, OAuthEndpoints{service.issuer(), backend.api_base()}, options).value();
}

MaybeError Account::sign_in() {
  return runtime.block_on(manager->connect(browser.hand_off()));
}

std::string Account::access_token() {
  return manager->with_state([](manager::State& s) -> std::string {
    const auto& a = s.record.account;
    if (!a || !a->tokens || !a->tokens->access_token) return {};
    return *a->tokens->access_token;
  });
}

MaybeError Account::refresh_catalog() { return runtime.block_on(manager->refresh_catalog()); }

void Account::set_catalog(std::vector<CatalogEntry> entries) {
  manager->with_state([&](manager::State& s) {
    if (s.catalog != entries) ++s.catalog_generation;
    s.catalog = std::move(entries);
  });
}

}  // namespace veltrani::providers::chatgpt::testing
