/*
 * Walks a session record's messages once, in order, and appends the pieces to export to a single
 * vector. Learner messages go in directly, while replies and markers pass through helpers that may
 * add nothing. The items hold views, so the record must outlive them.
 */
#include "documents/markdown/items.h"

#include "core/json.h"
#include "core/utf8.h"
#include "store/session/locate.h"

namespace veltrani::documents::markdown {
namespace {

// The first member named `key` of an object (a repeated key is not seen).
const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const core::Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Accepts a null object so that lookups can be chained: add_marker passes the result of member
// straight in. A missing or non-string value gives nullopt.
std::optional<std::string_view> string_member(const core::Json* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const core::Json* v = member(*object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

bool blank(std::string_view text) { return core::utf8::trim(text).empty(); }

// Offsets count every visible part, including those left out: parts of 5 and 3 bytes start at 0
// and 7, and a third would start at 12.
void add_reply(std::vector<ExportItem>& out, const store::StoredMessage& message,
               const store::session::AssistantMessage& reply) {
  if (reply.generation_failed()) return;
  auto parts = store::annotations::visible_parts(message);
  if (!parts) return;
  std::size_t offset = 0;
  for (const auto& part : *parts) {
    // A decoded part is not the record's own text; its length still moves
    // the anchors of the parts after it.
    if (part.verbatim() && !blank(part.text())) {
      out.push_back({ItemKind::Tutor, part.text(), std::string_view(reply.id), offset});
    }
    // The 2 is the length of the "\n\n" joining the parts.
    offset += part.text().size() + 2;
  }
}

void add_marker(std::vector<ExportItem>& out, const store::MarkerMessage& marker) {
  if (!marker.details) return;
  if (marker.custom_type == "subagent-steer") {
    // An absent kind compares unequal too, so it also returns here.
    if (string_member(&*marker.details, "kind") != "visual") return;
    auto svg = string_member(member(*marker.details, "result"), "svg");
    if (svg && svg->find("<svg") != std::string_view::npos) out.push_back({ItemKind::Figure, *svg, std::nullopt, 0});
  } else if (marker.custom_type == "practice-thinking") {
    auto text = string_member(&*marker.details, "text");
    if (text && !blank(*text)) out.push_back({ItemKind::Learner, *text, std::nullopt, 0});
  }
}

}  // namespace

// Messages of any other type are skipped.
std::vector<ExportItem> located_items(const store::SessionRecord& record) {
  std::vector<ExportItem> out;
  for (const auto& m : record.messages) {
    if (const auto* u = m.user()) {
      out.push_back({ItemKind::Learner, u->content, std::string_view(u->id), 0});
    } else if (const auto* reply = m.assistant()) {
      add_reply(out, m, *reply);
    } else if (const auto* marker = m.marker()) {
      add_marker(out, *marker);
    }
  }
  return out;
}

}  // namespace veltrani::documents::markdown
