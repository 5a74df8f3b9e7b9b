/*
 * Turns records of the knowledge base into JSON objects, with one to_json overload for each type
 * handled here. Keys are assigned in the order in which they must appear in the text, so moving an
 * assignment changes the output. Optional texts go through a shared helper that adds no key for an
 * absent value, and a record held inside another is written by its own overload.
 */
#include "kb/source.h"

namespace veltrani::kb {
namespace {

// An absent value adds no key at all, while a present but empty text is still written as "".
void put_if(core::Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

std::string_view source_kind_name(KbSourceKind kind) {
  return kind == KbSourceKind::Notes ? "notes" : "session";
}

core::Json to_json(const KbHighlightCounts& counts) {
  core::Json out = core::Json::object();
  out["key"] = counts.key;
  out["exam"] = counts.exam;
  out["confusing"] = counts.confusing;
  return out;
}

core::Json to_json(const KbMarks& marks) {
  core::Json out = core::Json::object();
  out["highlights"] = to_json(marks.highlights);
  out["shaky"] = marks.shaky;
  return out;
}

core::Json to_json(const KbReview& review) {
  core::Json out = core::Json::object();
  out["strength"] = review.strength;
  // Unlike the other optional fields here, an absent date keeps its key and is written as null.
  // Both branches are Json so that the conditional has one type.
  out["nextDue"] = review.next_due ? core::Json(*review.next_due) : core::Json(nullptr);
  return out;
}

core::Json to_json(const KbSourceRef& ref) {
  core::Json out = core::Json::object();
  out["kind"] = source_kind_name(ref.kind);
  put_if(out, "sessionId", ref.session_id);
  out["title"] = ref.title;
  put_if(out, "date", ref.date);
  return out;
}

core::Json to_json(const KbProvenance& entry) {
  core::Json out = core::Json::object();
  out["sessionId"] = entry.session_id;
  put_if(out, "sessionTitle", entry.session_title);
  out["messageId"] = entry.message_id;
  // Tests presence, not value, so an index of 0 is written; put_if takes texts only.
  if (entry.message_index) out["messageIndex"] = *entry.message_index;
  put_if(out, "quote", entry.quote);
  return out;
}

core::Json to_json(const KbSessionSummary& summary) {
  core::Json out = core::Json::object();
  out["id"] = summary.id;
  out["title"] = summary.title;
  out["kind"] = summary.kind;
  put_if(out, "discipline", summary.discipline);
  put_if(out, "createdAt", summary.created_at);
  put_if(out, "updatedAt", summary.updated_at);
  out["messageCount"] = summary.message_count;
  return out;
}

core::Json to_json(const KbMessage& message) {
  core::Json out = core::Json::object();
  out["index"] = message.index;
  out["id"] = message.id;
  out["role"] = message.role;
  out["text"] = message.text;
  put_if(out, "time", message.time);
  return out;
}

core::Json to_json(const KbAnnotation& annotation) {
  core::Json out = core::Json::object();
  out["messageIndex"] = annotation.message_index;
  out["messageId"] = annotation.message_id;
  put_if(out, "kind", annotation.kind);
  out["quote"] = annotation.quote;
  put_if(out, "label", annotation.label);
  put_if(out, "note", annotation.note);
  return out;
}

}  // namespace veltrani::kb
