#include "engine/tool.h"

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

const std::vector<ToolDefinition>& ToolList::items() const {
  static const std::vector<ToolDefinition> kNone;
  return defs_ ? *defs_ : kNone;
}

}  // namespace veltrani::engine
