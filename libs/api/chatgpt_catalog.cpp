#include "api/chatgpt_catalog.h"

namespace veltrani::api {

namespace {

class ManagerCatalogRefresh final : public ChatGptCatalogRefresh {
 public:
  // The manager does not fetch its account's model list yet: until it
  // does, its catalog stays as the sign-in left it and there is nothing to
  // refresh here.
  rt::Task<void> refresh(providers::chatgpt::CredentialManager& /*manager*/) override { co_return; }
};

}  // namespace

std::shared_ptr<ChatGptCatalogRefresh> manager_catalog_refresh() { return std::make_shared<ManagerCatalogRefresh>(); }

}  // namespace veltrani::api
