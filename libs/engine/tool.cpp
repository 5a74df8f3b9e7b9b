/*
 * Writes tool definitions as JSON and builds the shared lists behind ToolList, where a null
 * pointer stands for the empty list.
 */
#include "engine/tool.h"

#include <mutex>

namespace veltrani::engine {

Json to_json(const ToolDefinition& def) {
  Json out = Json::object();
  out["name"] = def.name;
  out["description"] = def.description;
  out["input_schema"] = def.input_schema;
  return out;
}

Json to_json(const std::vector<ToolDefinition>& defs) {
  Json out = Json::array();
  for (const auto& def : defs) out.push_back(to_json(def));
  return out;
}

ToolList::ToolList(std::vector<ToolDefinition> defs)
    : defs_(defs.empty() ? nullptr : std::make_shared<const std::vector<ToolDefinition>>(std::move(defs))) {}

ToolList::ToolList(std::initializer_list<ToolDefinition> defs) : ToolList(std::vector<ToolDefinition>(defs)) {}

ToolList ToolList::interned(std::vector<ToolDefinition> defs) {
  static std::mutex mu;
  // Weak: a list lives as long as the requests that offer it.
  static std::vector<std::weak_ptr<const std::vector<ToolDefinition>>> remembered;
  ToolList out;
  if (defs.empty()) return out;
  // Held from the lookup through the insert, or two threads with equal lists could both miss and
  // store a copy each.
  std::lock_guard lock(mu);
  // Dropping dead entries first frees their places under the cap.
  std::erase_if(remembered, [](const auto& w) { return w.expired(); });
  for (const auto& w : remembered) {
    // lock() takes a share before comparing, so the list cannot die between the match and the
    // return.
    if (auto alive = w.lock(); alive && *alive == defs) {
      out.defs_ = std::move(alive);
      return out;
    }
  }
  out.defs_ = std::make_shared<const std::vector<ToolDefinition>>(std::move(defs));
  // With 32 lists in use a further one is still returned, but a later equal call will not find it.
  if (remembered.size() < kInterned) remembered.push_back(out.defs_);
  return out;
}

const std::vector<ToolDefinition>& ToolList::items() const {
  // Static, so the returned reference stays valid after the call.
  static const std::vector<ToolDefinition> kNone;
  return defs_ ? *defs_ : kNone;
}

}  // namespace veltrani::engine
