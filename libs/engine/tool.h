// A tool as the model is told about it. Its JSON form (used where a list of
// definitions is written out whole) is {"name", "description",
// "input_schema"} in that order.
#pragma once

#include <string>
#include <vector>

#include "engine/json.h"

namespace veltrani::engine {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
  bool operator==(const ToolDefinition&) const = default;
};

Json to_json(const ToolDefinition& def);
Json to_json(const std::vector<ToolDefinition>& defs);

}  // namespace veltrani::engine
