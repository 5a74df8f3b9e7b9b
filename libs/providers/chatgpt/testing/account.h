// A ChatGPT account for the catalog and engine tests: the loopback sign-in
// service, the loopback model API and a credential manager pointed at both,
// with the account's tokens kept in memory. The model API asks the sign-in
// service about every bearer, as the real service knows the tokens it
// issued: an expired or unknown token gets a 401.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/responses_backend.h"
#include "fakes/signin_service.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/testing/browser.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::providers::chatgpt::testing {

class Account {
 public:
  Account();
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // A manager for the account's data folder (also a second one on the same
  // file, for a restart).
  std::shared_ptr<CredentialManager> make_manager(ManagerOptions options = {});
  // Signs `manager` in through the test browser; the sign-in's result.
  MaybeError sign_in();
  std::string access_token();
  MaybeError refresh_catalog();
  // Sets the account's catalog directly, as a refresh would.
  void set_catalog(std::vector<CatalogEntry> entries);

  std::filesystem::path root;
  rt::Runtime runtime{2, 1};
  std::shared_ptr<store::MemoryBackend> secrets_backend = std::make_shared<store::MemoryBackend>();
  store::SecretStore secrets;
  fakes::ResponsesBackend backend;
  fakes::SignInService service;
  Browser browser{runtime};
  std::shared_ptr<CredentialManager> manager;
};

}  // namespace veltrani::providers::chatgpt::testing
