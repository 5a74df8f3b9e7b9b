#include "store/review/doc.h"

#include <limits>
#include <utility>

#include "core/utf8.h"
#include "store/review/dates.h"
#include "store/review/text_list.h"
#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::find;
using detail::put;
using detail::string_member;

constexpr std::string_view kEpoch = "1970-01-01T00:00:00.000Z";

// The text of `key` when it is a timestamp the schedule can read back.
std::optional<std::string> timestamp_member(const Json& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text || !review::parse_iso_ms(*text)) return std::nullopt;
  return std::string(*text);
}

// A JSON integer that is not negative (never a float, however whole).
std::optional<std::uint64_t> whole_number(const Json* v) {
  if (v == nullptr || !detail::is_count(*v)) return std::nullopt;
  return detail::count_of(*v);
}

std::optional<HistoryRow> history_from(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto at = timestamp_member(e, "at");
  if (!at) return std::nullopt;
  auto grade_text = string_member(e, "grade");
  auto grade = grade_text ? parse_review_grade(*grade_text) : std::nullopt;
  if (!grade) return std::nullopt;
  std::uint32_t attempt = 1;
  if (auto n = whole_number(find(e, "attempt"))) {
    if (*n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    attempt = *n == 0 ? 1 : static_cast<std::uint32_t>(*n);
  }
  return HistoryRow{std::move(*at), *grade, attempt, std::string(string_member(e, "key").value_or(""))};
}

std::optional<NodeReview> node_from(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto strength = whole_number(find(v, "strength"));
  if (!strength || *strength > 255) return std::nullopt;
  auto next_due = timestamp_member(v, "nextDue");
  if (!next_due) return std::nullopt;
  NodeReview n;
  n.strength = static_cast<std::uint8_t>(*strength > 5 ? 5 : *strength);
  n.next_due = std::move(*next_due);
  n.last_reviewed = timestamp_member(v, "lastReviewed");
  auto seeded = string_member(v, "seeded");
  n.seeded = (seeded ? Seeded::parse(*seeded) : std::nullopt).value_or(Seeded::New);
  if (const Json* h = find(v, "history"); h != nullptr && h->is_array()) {
    n.history.reserve(h->size());
    for (const Json& e : *h) {
      if (auto row = history_from(e)) n.history.push_back(std::move(*row));
    }
  }
  n.seeded_at = timestamp_member(v, "seededAt");
  return n;
}

std::optional<Exam> exam_from(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = string_member(e, "id");
  if (!id) return std::nullopt;
  auto date = string_member(e, "date");
  if (!date || !review::parse_date(*date)) return std::nullopt;
  const Json* scope = find(e, "scope");
  if (scope == nullptr) return std::nullopt;
  Exam x;
  x.scope.disciplines = detail::text_list(find(*scope, "disciplines"));
  x.scope.chat_ids = detail::text_list(find(*scope, "chatIds"));
  x.id = std::string(core::utf8::trim(*id));
  if (x.id.empty() || (x.scope.disciplines.empty() && x.scope.chat_ids.empty())) return std::nullopt;
  x.date = std::string(*date);
  x.name = std::string(string_member(e, "name").value_or("Exam"));
  x.created_at = timestamp_member(e, "createdAt").value_or(std::string(kEpoch));
  return x;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json text_array(const std::vector<std::string>& list) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(list.size());
  for (const auto& s : list) a.push_back(s);
  return a;
}

Json node_value(const NodeReview& n) {
  Json history = Json::array();
  history.get_ref<Json::array_t&>().reserve(n.history.size());
  for (const auto& row : n.history) {
    Json r = Json::object();
    put(r, "at", row.at);
    put(r, "grade", std::string(review_grade_name(row.grade)));
    put(r, "attempt", row.attempt);
    put(r, "key", row.key);
    history.push_back(std::move(r));
  }
  Json o = Json::object();
  put(o, "strength", static_cast<std::uint64_t>(n.strength));
  put(o, "lastReviewed", optional_text(n.last_reviewed));
  put(o, "nextDue", n.next_due);
  put(o, "seeded", std::string(n.seeded.name()));
  put(o, "seededAt", optional_text(n.seeded_at));
  put(o, "history", std::move(history));
  return o;
}

}  // namespace

std::optional<Seeded> Seeded::parse(std::string_view text) {
  if (text == "new") return Seeded::New;
  if (text == "existing") return Seeded::Existing;
  if (text == "shaky") return Seeded::Shaky;
  if (text == "confusing") return Seeded::Confusing;
  return std::nullopt;
}

std::string_view Seeded::name() const {
  switch (value) {
    case New: return "new";
    case Existing: return "existing";
    case Shaky: return "shaky";
    case Confusing: return "confusing";
  }
  return "new";
}

std::int64_t NodeReview::next_due_ms() const {
  return review::parse_iso_ms(next_due).value_or(std::numeric_limits<std::int64_t>::min());
}

bool ExamScope::contains(std::optional<std::string_view> discipline, const std::vector<std::string>& ids) const {
  if (discipline) {
    for (const auto& d : disciplines) {
      if (d == *discipline) return true;
    }
  }
  for (const auto& id : ids) {
    for (const auto& c : chat_ids) {
      if (c == id) return true;
    }
  }
  return false;
}

Json ExamScope::to_value() const {
  Json o = Json::object();
  if (!disciplines.empty()) put(o, "disciplines", text_array(disciplines));
  if (!chat_ids.empty()) put(o, "chatIds", text_array(chat_ids));
  return o;
}

Json Exam::to_value() const {
  Json o = Json::object();
  put(o, "id", id);
  put(o, "name", name);
  put(o, "date", date);
  put(o, "scope", scope.to_value());
  put(o, "createdAt", created_at);
  return o;
}

ReviewDoc ReviewDoc::from_value(const Json& v) {
  ReviewDoc doc;
  if (!v.is_object()) return doc;
  doc.initialized_at = timestamp_member(v, "initializedAt");
  if (const Json* nodes = find(v, "nodes"); nodes != nullptr && nodes->is_object()) {
    // A repeated id keeps its first usable entry.
    for (const auto& [id, value] : detail::members(*nodes)) {
      if (doc.nodes.contains(id)) continue;
      if (auto n = node_from(value)) doc.nodes.emplace_hint(doc.nodes.end(), id, std::move(*n));
    }
  }
  if (const Json* exams = find(v, "exams"); exams != nullptr && exams->is_array()) {
    for (const Json& e : *exams) {
      if (auto x = exam_from(e)) doc.exams.push_back(std::move(*x));
    }
  }
  if (const Json* open = find(v, "openSession"); open != nullptr) {
    auto chat = string_member(*open, "chatId");
    auto started = string_member(*open, "startedAt");
    if (chat && started) doc.open_session = OpenSession{std::string(*chat), std::string(*started)};
  }
  return doc;
}

Json ReviewDoc::to_value() const {
  Json nodes_value = Json::object();
  detail::members(nodes_value).reserve(nodes.size());
  for (const auto& [id, n] : nodes) put(nodes_value, id, node_value(n));
  Json exams_value = Json::array();
  for (const auto& x : exams) exams_value.push_back(x.to_value());
  Json open = Json(nullptr);
  if (open_session) {
    open = Json::object();
    put(open, "chatId", open_session->chat_id);
    put(open, "startedAt", open_session->started_at);
  }
  Json o = Json::object();
  put(o, "version", 1);
  put(o, "initializedAt", optional_text(initialized_at));
  put(o, "nodes", std::move(nodes_value));
  put(o, "exams", std::move(exams_value));
  put(o, "openSession", std::move(open));
  return o;
}

}  // namespace veltrani::store
