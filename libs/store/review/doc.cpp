/*
 * Reads a review document tolerantly into a ReviewDoc and writes it back out. One set of
 * templates, from `doc_from` down to `history_from`, works on a view, so the fast parser's DOM and
 * a core::Json tree go through the same rules. `ReviewDoc::parse` tries the DOM first and falls
 * back to the exact parser. A damaged node, exam or history row is dropped without failing the
 * rest. Output has two routes, `to_value` and the streaming `write_json`, which use the same keys
 * in the same order and must be changed together.
 */
#include "store/review/doc.h"

#include <limits>
#include <utility>

#include "core/json_dom.h"
#include "store/review/dates.h"
#include "store/review/json_view.h"
#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::gather;
using detail::put;
using detail::text_of;
using detail::texts_of;

// Stands in for an exam's missing or unreadable creation time, so an exam that was read in always
// has a `created_at` that `parse_iso_ms` accepts.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00.000Z";

// A view of the fast parser's DOM (see json_view.h).
class DomView {
 public:
  using element = simdjson::dom::element;
  using element_type = simdjson::dom::element_type;

  // The element is a handle into the parser's memory. Views and the string_views they give are
  // good only inside the `with_json_dom` callback, which is why the readers copy what they keep
  // into std::string.
  explicit DomView(element e) : e_(e) {}

  bool is_object() const { return e_.type() == element_type::OBJECT; }
  bool is_array() const { return e_.type() == element_type::ARRAY; }
  // The type is tested first because converting an element to the wrong type throws.
  std::optional<std::string_view> text() const {
    if (e_.type() != element_type::STRING) return std::nullopt;
    return std::string_view(e_);
  }
  // A floating-point value gives none here even when it is whole, so a strength written as 3.0
  // makes its node unusable.
  std::optional<std::uint64_t> count() const {
    // The kinds core::parse_json gives: a non-negative integer is a count
    // whether the parser kept it signed or not.
    if (e_.type() == element_type::UINT64) return std::uint64_t(e_);
    if (e_.type() == element_type::INT64 && std::int64_t(e_) >= 0) return static_cast<std::uint64_t>(std::int64_t(e_));
    return std::nullopt;
  }
  template <typename F>
  void members(F&& f) const {
    // Members come in document order with repeated keys included; `doc_from` relies on this to
    // pick the first usable entry for a node id.
    for (auto field : simdjson::dom::object(e_)) f(field.key, DomView(field.value));
  }
  template <typename F>
  void elements(F&& f) const {
    for (auto item : simdjson::dom::array(e_)) f(DomView(item));
  }

 private:
  element e_;
};

// Whether core::parse_json would take the value: no container nested at or
// beyond kMaxJsonDepth below the root (`depth` is the value's own).
bool within_depth(simdjson::dom::element e, std::size_t depth) {
  using simdjson::dom::element_type;
  const auto type = e.type();
  if (type != element_type::OBJECT && type != element_type::ARRAY) return true;
  // The root has depth 0, so the deepest container allowed is at kMaxJsonDepth - 1. Scalars have
  // already passed, whatever their depth. Stopping here also bounds the recursion.
  if (depth >= core::kMaxJsonDepth) return false;
  if (type == element_type::OBJECT) {
    for (auto field : simdjson::dom::object(e)) {
      if (!within_depth(field.value, depth + 1)) return false;
    }
  } else {
    for (auto item : simdjson::dom::array(e)) {
      if (!within_depth(item, depth + 1)) return false;
    }
  }
  return true;
}

// The text of a member when it is a timestamp the schedule can read back.
template <typename V>
std::optional<std::string> timestamp_of(const std::optional<V>& v) {
  // Parsing only decides whether the text is usable. The text itself is kept and not rewritten in
  // a standard form, so a short fraction such as ".5Z" is saved again as it was read.
  auto text = text_of(v);
  if (!text || !review::parse_iso_ms(*text)) return std::nullopt;
  return std::string(*text);
}

// A missing member and one that is not a count look the same to the callers, which each choose
// their own fallback.
template <typename V>
std::optional<std::uint64_t> number_of(const std::optional<V>& v) {
  return v ? v->count() : std::nullopt;
}

// A row needs a readable `at` and a known grade. A missing `key` becomes empty text.
template <typename V>
std::optional<HistoryRow> history_from(const V& e) {
  static constexpr std::array<std::string_view, 4> kKeys = {"at", "grade", "attempt", "key"};
  if (!e.is_object()) return std::nullopt;
  const auto [at_v, grade_v, attempt_v, key_v] = gather(e, kKeys);
  auto at = timestamp_of(at_v);
  if (!at) return std::nullopt;
  auto grade_text = text_of(grade_v);
  auto grade = grade_text ? parse_review_grade(*grade_text) : std::nullopt;
  if (!grade) return std::nullopt;
  std::uint32_t attempt = 1;
  // An attempt that is missing, not a count or 0 becomes 1. 4294967295 still fits, while
  // 4294967296 drops the whole row instead of being cut down to 32 bits.
  if (auto n = number_of(attempt_v)) {
    if (*n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    attempt = *n == 0 ? 1 : static_cast<std::uint32_t>(*n);
  }
  return HistoryRow{std::move(*at), *grade, attempt, std::string(text_of(key_v).value_or(""))};
}

// Only `strength` and `nextDue` are required. Any other member that cannot be used falls back to
// none, to New or to an empty history.
template <typename V>
std::optional<NodeReview> node_from(const V& v) {
  static constexpr std::array<std::string_view, 6> kKeys = {"strength", "nextDue", "lastReviewed",
                                                            "seeded",   "history", "seededAt"};
  if (!v.is_object()) return std::nullopt;
  const auto [strength_v, next_due_v, last_v, seeded_v, history_v, seeded_at_v] = gather(v, kKeys);
  auto strength = number_of(strength_v);
  // There are two limits: above 255 the node is refused, and from 6 to 255 it is lowered to 5
  // below. So 9 is read as 5, but 300 loses the node.
  if (!strength || *strength > 255) return std::nullopt;
  auto next_due = timestamp_of(next_due_v);
  if (!next_due) return std::nullopt;
  NodeReview n;
  n.strength = static_cast<std::uint8_t>(*strength > 5 ? 5 : *strength);
  n.next_due = std::move(*next_due);
  n.last_reviewed = timestamp_of(last_v);
  auto seeded = text_of(seeded_v);
  n.seeded = (seeded ? Seeded::parse(*seeded) : std::nullopt).value_or(Seeded::New);
  if (history_v && history_v->is_array()) {
    // An unusable row is left out and the others keep their order.
    history_v->elements([&](const V& e) {
      if (auto row = history_from(e)) n.history.push_back(std::move(*row));
    });
  }
  n.seeded_at = timestamp_of(seeded_at_v);
  return n;
}

// An exam needs an id, a valid date and a scope that names at least one discipline or chat. The
// name and creation time have defaults.
template <typename V>
std::optional<Exam> exam_from(const V& e) {
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "date", "scope", "name", "createdAt"};
  static constexpr std::array<std::string_view, 2> kScopeKeys = {"disciplines", "chatIds"};
  if (!e.is_object()) return std::nullopt;
  const auto [id_v, date_v, scope_v, name_v, created_v] = gather(e, kKeys);
  auto id = text_of(id_v);
  if (!id) return std::nullopt;
  auto date = text_of(date_v);
  if (!date || !review::parse_date(*date)) return std::nullopt;
  if (!scope_v) return std::nullopt;
  const auto [disciplines_v, chats_v] = gather(*scope_v, kScopeKeys);
  Exam x;
  x.scope.disciplines = texts_of(disciplines_v);
  x.scope.chat_ids = texts_of(chats_v);
  // The id is trimmed before the test for emptiness, so one made only of white space refuses the
  // exam.
  x.id = std::string(core::utf8::trim(*id));
  if (x.id.empty() || (x.scope.disciplines.empty() && x.scope.chat_ids.empty())) return std::nullopt;
  x.date = std::string(*date);
  x.name = std::string(text_of(name_v).value_or("Exam"));
  x.created_at = timestamp_of(created_v).value_or(std::string(kEpoch));
  return x;
}

// A root that is not an object gives an empty document, not an error, so the result alone cannot
// tell wrong-shaped input from a document with nothing in it.
template <typename V>
ReviewDoc doc_from(const V& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"initializedAt", "nodes", "exams", "openSession"};
  static constexpr std::array<std::string_view, 2> kOpenKeys = {"chatId", "startedAt"};
  ReviewDoc doc;
  if (!v.is_object()) return doc;
  const auto [initialized_v, nodes_v, exams_v, open_v] = gather(v, kKeys);
  doc.initialized_at = timestamp_of(initialized_v);
  if (nodes_v && nodes_v->is_object()) {
    // A repeated id keeps its first usable entry.
    nodes_v->members([&](std::string_view id, const V& value) {
      // One search does both jobs: it finds an existing entry, and otherwise gives the place for
      // the insertion hint.
      auto slot = doc.nodes.lower_bound(id);
      if (slot != doc.nodes.end() && slot->first == id) return;
      // An unusable value inserts nothing, so a later entry with the same id still gets its
      // chance. With "a": {} followed by a complete "a", the second is kept.
      if (auto n = node_from(value)) doc.nodes.emplace_hint(slot, std::string(id), std::move(*n));
    });
  }
  if (exams_v && exams_v->is_array()) {
    exams_v->elements([&](const V& e) {
      if (auto x = exam_from(e)) doc.exams.push_back(std::move(*x));
    });
  }
  if (open_v) {
    const auto [chat_v, started_v] = gather(*open_v, kOpenKeys);
    auto chat = text_of(chat_v);
    auto started = text_of(started_v);
    // Both texts must be present, so a session is never half filled. `startedAt` is kept as it
    // stands, without the timestamp test the other times go through.
    if (chat && started) doc.open_session = OpenSession{std::string(*chat), std::string(*started)};
  }
  return doc;
}

// An absent value is written as null, so the key is still there; the readers treat null as absent.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json text_array(const std::vector<std::string>& list) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(list.size());
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Builds the same object that `write_node` streams. A member added to one must be added to the
// other at the same position, or the two routes will save different text.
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

// The streaming twin of `optional_text`. It has to put exactly one value in either case, because
// the caller has already written the key.
void write_optional(core::JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void write_texts(core::JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Each key must be followed by one complete value, and each begin by its matching end, so keep
// additions in pairs.
void write_node(core::JsonWriter& w, const NodeReview& n) {
  w.begin_object();
  w.key("strength");
  w.number(static_cast<std::uint64_t>(n.strength));
  w.key("lastReviewed");
  write_optional(w, n.last_reviewed);
  w.key("nextDue");
  w.string(n.next_due);
  w.key("seeded");
  w.string(n.seeded.name());
  w.key("seededAt");
  write_optional(w, n.seeded_at);
  w.key("history");
  w.begin_array();
  for (const auto& row : n.history) {
    w.begin_object();
    w.key("at");
    w.string(row.at);
    w.key("grade");
    w.string(review_grade_name(row.grade));
    w.key("attempt");
    w.number(static_cast<std::uint64_t>(row.attempt));
    w.key("key");
    w.string(row.key);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_exam(core::JsonWriter& w, const Exam& x) {
  w.begin_object();
  w.key("id");
  w.string(x.id);
  w.key("name");
  w.string(x.name);
  w.key("date");
  w.string(x.date);
  w.key("scope");
  w.begin_object();
  // Empty lists are left out, as in `ExamScope::to_value`. The reader takes a missing list as
  // empty, so nothing is lost.
  if (!x.scope.disciplines.empty()) {
    w.key("disciplines");
    write_texts(w, x.scope.disciplines);
  }
  if (!x.scope.chat_ids.empty()) {
    w.key("chatIds");
    write_texts(w, x.scope.chat_ids);
  }
  w.end_object();
  w.key("createdAt");
  w.string(x.created_at);
  w.end_object();
}

}  // namespace

// The match is exact and case-sensitive, and the words are those that `name` gives, so each value
// reads back as itself.
std::optional<Seeded> Seeded::parse(std::string_view text) {
  if (text == "new") return Seeded::New;
  if (text == "existing") return Seeded::Existing;
  if (text == "shaky") return Seeded::Shaky;
  if (text == "confusing") return Seeded::Confusing;
  return std::nullopt;
}

// With no default label, a compiler can warn when a new enumerator is not handled. The final
// return covers a value outside the enumeration.
std::string_view Seeded::name() const {
  switch (value) {
    case New: return "new";
    case Existing: return "existing";
    case Shaky: return "shaky";
    case Confusing: return "confusing";
  }
  return "new";
}

// An unreadable date gives the smallest integer, which sorts before every real instant, so such a
// node compares as overdue and is not lost. Nodes read by `node_from` always have a readable date.
// Subtracting a positive number from this result without a check can overflow.
std::int64_t NodeReview::next_due_ms() const {
  return review::parse_iso_ms(next_due).value_or(std::numeric_limits<std::int64_t>::min());
}

// Either kind of match is enough. Without a discipline only the chat ids decide, and an empty
// scope contains nothing.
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

// A scope with both lists empty becomes an empty object, and an exam saved with it would be
// refused by `exam_from` on the next read.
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

ReviewDoc ReviewDoc::from_value(const Json& v) { return doc_from(detail::JsonView(v)); }

// Only text that is not acceptable JSON gives an error. A valid document of the wrong shape, such
// as an empty array, succeeds as an empty ReviewDoc.
std::expected<ReviewDoc, core::JsonError> ReviewDoc::parse(std::string_view text, std::size_t readable_after) {
  std::optional<ReviewDoc> fast;
  core::with_json_dom(text, readable_after, [&](simdjson::dom::element root) {
    // The depth is checked over the whole tree before anything is read. `fast` stays unset if the
    // check fails or the callback never runs, and that alone triggers the second parse.
    if (within_depth(root, 0)) fast = doc_from(DomView(root));
  });
  if (fast) return std::move(*fast);
  // What the fast reader refuses or leaves out (integers beyond 64 bits,
  // nesting past the limit) gets the exact reading and its error.
  auto v = core::parse_json(text, readable_after);
  if (!v) return std::unexpected(std::move(v.error()));
  return from_value(*v);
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
  // The version is written but not looked at by `doc_from`, so changing it here would not change
  // how a file is read.
  put(o, "version", 1);
  put(o, "initializedAt", optional_text(initialized_at));
  put(o, "nodes", std::move(nodes_value));
  put(o, "exams", std::move(exams_value));
  put(o, "openSession", std::move(open));
  return o;
}

// Streams the document without building a Json tree, which suits `write_json_atomic_with`. The
// writer must be at a point where one value is expected.
void write_json(core::JsonWriter& w, const ReviewDoc& doc) {
  w.begin_object();
  w.key("version");
  w.number(std::uint64_t{1});
  w.key("initializedAt");
  write_optional(w, doc.initialized_at);
  w.key("nodes");
  w.begin_object();
  // Nodes come out in the map's key order, not in the order they were read, so the same set of
  // nodes gives the same text whatever order the source had.
  for (const auto& [id, n] : doc.nodes) {
    w.key(id);
    write_node(w, n);
  }
  w.end_object();
  w.key("exams");
  w.begin_array();
  for (const auto& x : doc.exams) write_exam(w, x);
  w.end_array();
  w.key("openSession");
  if (doc.open_session) {
    w.begin_object();
    w.key("chatId");
    w.string(doc.open_session->chat_id);
    w.key("startedAt");
    w.string(doc.open_session->started_at);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace veltrani::store
