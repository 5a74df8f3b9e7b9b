/*
 * Compares tool-call arguments without regard to the order of object keys, and converts between
 * plain text and message parts.
 */
#include "engine/message.h"

#include <algorithm>

namespace veltrani::engine {

bool json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes settled, finding each key of `a` in `b` is enough; otherwise {"x":1} would
    // match {"x":1,"y":2}.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Json& x, const Json& y) { return json_equal(x, y); });
  }
  // Scalars and values of differing kinds are left to the document type's own equality.
  return a == b;
}

bool ToolCall::operator==(const ToolCall& o) const {
  return id == o.id && name == o.name && json_equal(arguments, o.arguments);
}

Message Message::user_text(std::string_view text) {
  return Message{Role::User, {TextPart{std::string(text)}}};
}

namespace message {

std::string AssistantMessage::text() const {
  std::string out;
  for (const auto& part : content) {
    if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
  }
  return out;
}

}  // namespace message
}  // namespace veltrani::engine
