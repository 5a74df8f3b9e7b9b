// A tool as the model is told about it. Its JSON form (used where a list of
// definitions is written out whole) is {"name", "description",
// "input_schema"} in that order.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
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

// The tools a request offers. The list is immutable and shared between
// copies, so the turn loop, which offers the same tools at every step,
// copies a pointer, not their schemas; it reads like a vector of
// definitions, and a vector converts.
class ToolList {
 public:
  using const_iterator = std::vector<ToolDefinition>::const_iterator;
  using iterator = const_iterator;
  using value_type = ToolDefinition;
  using size_type = std::size_t;

  ToolList() = default;
  ToolList(std::vector<ToolDefinition> defs);  // NOLINT: a vector converts, as it used to be one
  ToolList(std::initializer_list<ToolDefinition> defs);

  // The list, or an equal one already in use: every learner's turn offers
  // the same tools, each built afresh, and turns held open at once keep
  // one copy of their schemas instead of one each. Up to kInterned
  // distinct lists in use are looked up; one nobody holds is forgotten.
  // Thread-safe.
  static constexpr std::size_t kInterned = 32;
  static ToolList interned(std::vector<ToolDefinition> defs);

  const std::vector<ToolDefinition>& items() const;
  operator const std::vector<ToolDefinition>&() const { return items(); }  // NOLINT: reads as the vector it was

  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const ToolDefinition& operator[](std::size_t i) const { return items()[i]; }
  const ToolDefinition& front() const { return items().front(); }
  const ToolDefinition& back() const { return items().back(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }

  friend bool operator==(const ToolList& a, const ToolList& b) { return a.items() == b.items(); }

 private:
  std::shared_ptr<const std::vector<ToolDefinition>> defs_;
};

}  // namespace veltrani::engine
