// Shared application state by type: one value per type, reachable from the
// command handlers and from whoever holds the application.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace veltrani::webview {

class StateRegistry {
 public:
  // False (and nothing changed) when a value of that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // Null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace veltrani::webview
