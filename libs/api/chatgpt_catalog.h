// The refresh of the ChatGPT account's model list that the catalog view
// runs before it reads the catalog. The list itself lives in the account's
// manager, where the engine registry and the status read it; the caller
// never examines the outcome (a failed fetch leaves the manager's own
// record of it). An interface so that the view's tests can count refreshes.
#pragma once

#include <memory>

#include "platform/rt/task.h"
#include "providers/chatgpt/manager.h"

namespace veltrani::api {

class ChatGptCatalogRefresh {
 public:
  virtual ~ChatGptCatalogRefresh() = default;
  virtual rt::Task<void> refresh(providers::chatgpt::CredentialManager& manager) = 0;
};

// The manager's own refresh.
std::shared_ptr<ChatGptCatalogRefresh> manager_catalog_refresh();

}  // namespace veltrani::api
