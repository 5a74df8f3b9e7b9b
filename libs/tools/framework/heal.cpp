/*
 * Repairs tool arguments by parsing text again where the schema expects something else.
 * `heal_arguments` first unwraps arguments that are one JSON string, then hands each text member
 * with a schema node to `heal_member`, which uses `expects_type` to choose the repair. A
 * replacement happens only if the parsed value has the expected kind; otherwise the value stays as
 * it was, for validation to judge.
 */
#include "tools/framework/heal.h"

#include <utility>

namespace veltrani::tools::heal {

bool expects_type(const core::Json& node, std::string_view type) {
  if (!node.is_object()) return false;
  auto it = node.find("type");
  if (it == node.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == type;
  if (it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string() && t.get_ref<const std::string&>() == type) return true;
    }
  }
  return false;
}

namespace {

void heal_member(core::Json& value, const core::Json& node) {
  // Refers into `value`, so it must not be read once `value` has been assigned.
  const auto& text = value.get_ref<const std::string&>();
  // A node that admits both kinds is treated as an array only: the text "[3]" is replaced, while
  // an object as text stays text.
  bool wants_array = expects_type(node, "array");
  if (wants_array || expects_type(node, "object")) {
    auto parsed = core::parse_json(text);
    if (parsed && (wants_array ? parsed->is_array() : parsed->is_object())) value = std::move(*parsed);
    return;
  }
  // The length test keeps a lone quotation mark from counting as both the first and the last.
  // Parsing then rejects text such as `"a" and "b"`, which merely starts and ends with one.
  if (expects_type(node, "string") && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    auto parsed = core::parse_json(text);
    if (parsed && parsed->is_string()) value = std::move(*parsed);
  }
}

}  // namespace

core::Json heal_arguments(core::Json args, const core::Json& schema) {
  if (args.is_string()) {
    if (!expects_type(schema, "object")) return args;
    auto parsed = core::parse_json(args.get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) return args;
    args = std::move(*parsed);
  }
  if (!args.is_object() || !schema.is_object()) return args;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return args;
  // Replaces values in place and adds or removes no key, so the iterator stays valid.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!it->is_string()) continue;
    auto node = props->find(it.key());
    if (node == props->end()) continue;
    heal_member(*it, *node);
  }
  return args;
}

}  // namespace veltrani::tools::heal
