#include "api/chatgpt_catalog.h"

namespace veltrani::api {

namespace {

class ManagerCatalogRefresh final : public ChatGptCatalogRefresh {
 public:
  // A failed fetch is kept by the manager itself, for its status.
  rt::Task<void> refresh(providers::chatgpt::CredentialManager& manager) override {
    auto refreshed = co_await manager.refresh_catalog();
    (void)refreshed;
  }
};

}  // namespace

std::shared_ptr<ChatGptCatalogRefresh> manager_catalog_refresh() { return std::make_shared<ManagerCatalogRefresh>(); }

}  // namespace veltrani::api
