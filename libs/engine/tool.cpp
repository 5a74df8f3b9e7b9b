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

}  // namespace veltrani::engine
