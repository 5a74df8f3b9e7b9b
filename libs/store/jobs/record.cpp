/*
 * Turns job records into JSON and back, and applies the changes a job goes through. Parsing a text
 * first tries read_dom, which fills the record straight from the simdjson tree; when that
 * declines, the text is parsed again into a document for read_record, which either succeeds or
 * returns a Fault. The fault carries a Locus, and Scan walks the text once more to turn it into a
 * line and column. Reading from a ready document uses read_record alone, so its messages have no
 * position. What read_dom accepts is final, so the two readers must agree on what a valid record
 * means.
 */
#include "store/jobs/record.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_dom.h"

namespace veltrani::store {

namespace {

using core::Json;
using Members = Json::object_t;

// The members are a sequence in document order that can hold one name twice, which is how a
// repeated key reaches read_record and gets reported. The value must already be known to be an
// object.
Members& members(Json& object) { return object.get_ref<Members&>(); }
const Members& members(const Json& object) { return object.get_ref<const Members&>(); }

// Appends without looking for the key, so the caller must not put the same name twice.
void put(Json& object, std::string_view key, Json value) {
  members(object).emplace_back(std::string(key), std::move(value));
}

// The first of repeated carried keys is the one kept.
void put_unique(Json& object, const std::string& key, Json&& value) {
  // A linear search keeps the first member's place as well as its value: zeta 1, alpha, zeta 2 is
  // kept as zeta 1, alpha.
  for (const auto& [k, v] : members(object)) {
    if (k == key) return;
  }
  members(object).emplace_back(key, std::move(value));
}

void put_extra(Json& object, const Json& extra) {
  // Carried keys are a public field that could hold something other than an object; such a value
  // adds nothing.
  if (!extra.is_object()) return;
  for (const auto& [k, v] : members(extra)) put(object, k, v);
}

// Where a reading fault sits in the file, so that its message can name a
// line and column: a member's key or value (the n-th member of that name),
// the end of an object, or the whole document.
struct Locus {
  // Root uses none of the other fields, and End uses only the delivery flag; Key and Value also
  // need the name and the occurrence.
  enum class Where : std::uint8_t { Root, Key, Value, End };
  Where where = Where::Root;
  // When set, the position is relative to the object under "delivery", not to the record itself.
  bool in_delivery = false;
  std::string key;
  // Counted from zero among members of the same name, so the second "kind" is occurrence 1.
  std::size_t occurrence = 0;
};

// The message has no position yet; parse adds one through placed, while from_json hands it out as
// it is.
struct Fault {
  std::string message;
  Locus locus;
};

template <typename E>
struct Variant {
  std::string_view name;
  E value;
};

// The order of the entries shows up in error messages, and the first entry is what name_of falls
// back to.
constexpr std::array<Variant<JobStatus>, 3> kStatuses{
    {{"running", JobStatus::Running}, {"done", JobStatus::Done}, {"error", JobStatus::Error}}};
constexpr std::array<Variant<DeliveryKind>, 2> kDeliveryKinds{
    {{"result", DeliveryKind::Result}, {"abort", DeliveryKind::Abort}}};
constexpr std::array<Variant<DeliveryStatus>, 2> kDeliveryStatuses{
    {{"pending", DeliveryStatus::Pending}, {"delivered", DeliveryStatus::Delivered}}};

template <typename E, std::size_t N>
std::string expected_variants(const std::array<Variant<E>, N>& variants) {
  std::string out = "one of ";
  // For the job statuses this builds "one of `running`, `done`, `error`".
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i].name);
  return out;
}

template <typename E, std::size_t N>
std::expected<E, std::string> variant_named(std::string_view name, const std::array<Variant<E>, N>& variants) {
  for (const auto& v : variants) {
    if (v.name == name) return v.value;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected_variants(variants)));
}

// The text itself, or {"text": null}; case matters.
template <typename E, std::size_t N>
std::expected<E, std::string> read_enum(const Json& v, const std::array<Variant<E>, N>& variants) {
  if (v.is_string()) return variant_named(v.get_ref<const std::string&>(), variants);
  // The object form needs exactly one member. The name is checked before the value, so an unknown
  // name is reported even when its value is wrong too: {"done":null} gives Done, while {"done":1}
  // fails on the 1.
  if (v.is_object() && members(v).size() == 1) {
    const auto& [name, value] = members(v).front();
    auto e = variant_named(name, variants);
    if (!e) return e;
    if (!value.is_null()) return std::unexpected(core::json::invalid_type(value, "unit variant"));
    return e;
  }
  return std::unexpected(core::json::invalid_type(v, expected_variants(variants)));
}

template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<Variant<E>, N>& variants) {
  for (const auto& v : variants) {
    if (v.value == value) return v.name;
  }
  // Reached only by a value outside the table, such as one made by a cast; the result is then
  // still a valid text.
  return variants[0].name;
}

// Counts the members seen per name, to place a fault at the right one.
class Walk {
 public:
  explicit Walk(bool in_delivery) : in_delivery_(in_delivery) {}

  // Returns how many members of this name came earlier, then counts this one: 0 for the first
  // "kind", 1 for the second. It has to be called once per member, or later positions would point
  // at the wrong one.
  std::size_t seen(const std::string& key) {
    for (auto& [k, n] : counts_) {
      if (k == key) return n++;
    }
    counts_.emplace_back(key, 1);
    return 0;
  }
  Fault at(Locus::Where where, const std::string& key, std::size_t occurrence, std::string message) const {
    return Fault{std::move(message), Locus{where, in_delivery_, key, occurrence}};
  }
  // A missing key has no place of its own, so the closing brace of the object that lacks it is
  // used.
  Fault at_end(std::string message) const { return Fault{std::move(message), Locus{Locus::Where::End, in_delivery_, {}, 0}}; }

 private:
  bool in_delivery_;
  std::vector<std::pair<std::string, std::size_t>> counts_;
};

std::expected<std::optional<std::string>, std::string> opt_text(const Json& v) {
  // Null succeeds with an empty optional, which is different from the error returned for a value
  // of another type.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(core::json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get_ref<const std::string&>());
}

std::expected<std::string, std::string> text(Json&& v) {
  if (!v.is_string()) return std::unexpected(core::json::invalid_type(v, "a string"));
  // The string is moved out of the document, so the value must not be read again after success.
  return std::move(v.get_ref<std::string&>());
}

// The positions are used as indexes below: 0 is the kind and 1 the status, in the same order as
// the `have` flags.
constexpr std::array<std::string_view, 2> kDeliveryKeys{"kind", "status"};

std::expected<Delivery, Fault> read_delivery(Json&& v) {
  Walk walk(true);
  // This fault belongs to the "delivery" member of the outer object, so it is built by hand
  // instead of through the walk, which places faults inside the delivery. Occurrence 0 is right
  // because read_record refuses a second "delivery" before calling here.
  if (!v.is_object()) return std::unexpected(Fault{core::json::invalid_type(v, "struct Delivery"), {Locus::Where::Value, false, "delivery", 0}});
  Delivery d;
  bool have[2] = {false, false};
  for (auto& [key, value] : members(v)) {
    const std::size_t n = walk.seen(key);
    int idx = -1;
    for (std::size_t i = 0; i < kDeliveryKeys.size(); ++i) {
      if (kDeliveryKeys[i] == key) idx = static_cast<int>(i);
    }
    // Keys without a name here are carried, and repeating one of them is no fault, unlike
    // repeating a named key.
    if (idx < 0) {
      put_unique(d.extra, key, std::move(value));
      continue;
    }
    if (have[idx]) return std::unexpected(walk.at(Locus::Where::Key, key, n, core::json::duplicate_field(key)));
    have[idx] = true;
    if (idx == 0) {
      auto kind = read_enum(value, kDeliveryKinds);
      if (!kind) return std::unexpected(walk.at(Locus::Where::Value, key, n, std::move(kind.error())));
      d.kind = *kind;
    } else {
      auto status = read_enum(value, kDeliveryStatuses);
      if (!status) return std::unexpected(walk.at(Locus::Where::Value, key, n, std::move(status.error())));
      d.status = *status;
    }
  }
  // Checked in table order, so an empty delivery object is reported as missing "kind".
  for (std::size_t i = 0; i < kDeliveryKeys.size(); ++i) {
    if (!have[i]) return std::unexpected(walk.at_end(core::json::missing_field(kDeliveryKeys[i])));
  }
  return d;
}

// These values index both the key table and the `have` flags. A new key needs an entry at the same
// place in kKeys, a case in both readers and a line in to_json.
enum Key : int {
  kId,
  kKind,
  kChatId,
  kToolCallId,
  kInput,
  kStatus,
  kActivity,
  kDelivery,
  kResult,
  kError,
  kErrorCode,
  kUsage,
  kCreatedAt,
  kUpdatedAt,
  kKeyCount,
};

// Must stay in the order of the Key enumeration, since key_index returns the position found here.
constexpr std::array<std::string_view, kKeyCount> kKeys{"id",     "kind",   "chatId",    "toolCallId", "input",
                                                        "status", "activity", "delivery", "result",     "error",
                                                        "errorCode", "usage", "createdAt", "updatedAt"};

int key_index(std::string_view key) {
  for (int i = 0; i < kKeyCount; ++i) {
    if (kKeys[static_cast<std::size_t>(i)] == key) return i;
  }
  return -1;
}

std::optional<Json> non_null(Json&& v) {
  // A null becomes an absent value, not a present JSON null, so to_json leaves the key out when
  // the record is written again.
  if (v.is_null()) return std::nullopt;
  return std::move(v);
}

std::expected<JobRecord, Fault> read_record(Json&& v) {
  // The empty locus means Root, which places the fault at the end of the whole document.
  if (!v.is_object()) return std::unexpected(Fault{core::json::invalid_type(v, "struct JobRecord"), {}});
  Walk walk(false);
  JobRecord r;
  bool have[kKeyCount] = {};
  for (auto& [key, value] : members(v)) {
    const std::size_t n = walk.seen(key);
    const int idx = key_index(key);
    if (idx < 0) {
      put_unique(r.extra, key, std::move(value));
      continue;
    }
    // Reading stops at the repeat, so {"id":"a","kind":"x","kind":"y"} reports the second "kind"
    // and not the missing "status".
    if (have[idx]) return std::unexpected(walk.at(Locus::Where::Key, key, n, core::json::duplicate_field(key)));
    have[idx] = true;
    // Places an error at the value of the current member, using the occurrence counted above.
    auto fail = [&](std::string message) { return std::unexpected(walk.at(Locus::Where::Value, key, n, std::move(message))); };
    switch (idx) {
      case kId:
      case kKind:
      case kChatId:
      case kToolCallId:
      // Activity shares the strict text rule, so null is refused, yet it may be left out because
      // it is not among the required keys checked at the end.
      case kActivity: {
        auto t = text(std::move(value));
        if (!t) return fail(std::move(t.error()));
        std::string* field = idx == kId           ? &r.id
                             : idx == kKind       ? &r.kind
                             : idx == kChatId     ? &r.chat_id
                             : idx == kToolCallId ? &r.tool_call_id
                                                  : &r.activity;
        *field = std::move(*t);
        break;
      }
      case kInput: r.input = non_null(std::move(value)); break;
      case kResult: r.result = non_null(std::move(value)); break;
      case kUsage: r.usage = non_null(std::move(value)); break;
      case kStatus: {
        auto s = read_enum(value, kStatuses);
        if (!s) return fail(std::move(s.error()));
        r.status = *s;
        break;
      }
      case kDelivery: {
        // The flag for this key is already set, so a second "delivery" after a null one still
        // counts as a duplicate.
        if (value.is_null()) break;
        auto d = read_delivery(std::move(value));
        // The fault already knows its place inside the delivery; passing it through `fail` would
        // move it to the outer value.
        if (!d) return std::unexpected(std::move(d.error()));
        r.delivery = std::move(*d);
        break;
      }
      // Takes the four optional texts. A key added to the enumeration without its own case would
      // land here and overwrite updated_at.
      default: {
        auto t = opt_text(value);
        if (!t) return fail(std::move(t.error()));
        std::optional<std::string>* field = idx == kError       ? &r.error
                                            : idx == kErrorCode ? &r.error_code
                                            : idx == kCreatedAt ? &r.created_at
                                                                : &r.updated_at;
        *field = std::move(*t);
        break;
      }
    }
  }
  // The first absent key in this order is the one reported, so an empty object complains about
  // "id".
  for (int required : {kId, kKind, kChatId, kToolCallId, kStatus}) {
    if (!have[required]) {
      return std::unexpected(walk.at_end(core::json::missing_field(kKeys[static_cast<std::size_t>(required)])));
    }
  }
  return r;
}

// --- Placing a fault -------------------------------------------------------
// Only on the error path: the text has parsed, so the scan can trust its
// shape.

class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text) {}

  // The offset of the fault's last character, when found.
  std::optional<std::size_t> find(const Locus& locus) {
    space();
    if (locus.where == Locus::Where::Root) {
      // Skips the document's value and steps back to its last character: for "[]" the cursor stops
      // at 2 and the result is offset 1, which is column 2.
      value();
      return p_ == 0 ? 0 : p_ - 1;
    }
    if (!locus.in_delivery) return in_object(locus);
    // The delivery object is reached through the record first; the real locus is then looked up
    // inside that value.
    Locus outer{Locus::Where::Value, false, "delivery", 0};
    return in_object(outer, &locus);
  }

 private:
  bool at(char c) const { return p_ < t_.size() && t_[p_] == c; }
  void space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  // Expects the cursor on the opening quote and leaves it just past the closing one.
  void string() {
    ++p_;
    while (p_ < t_.size()) {
      const char c = t_[p_++];
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string. The hex digits
        // of a unicode escape pass as ordinary characters.
        ++p_;
      } else if (c == '"') {
        return;
      }
    }
  }
  void value() {
    space();
    if (at('"')) return string();
    if (at('{') || at('[')) {
      // Both kinds of bracket share one counter, which is enough because the text is known to be
      // well formed.
      int depth = 0;
      while (p_ < t_.size()) {
        const char c = t_[p_];
        // Strings are skipped whole, so brackets inside a text do not change the depth.
        if (c == '"') {
          string();
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return;
      }
      return;
    }
    while (p_ < t_.size() && std::string_view(",]} \t\n\r").find(t_[p_]) == std::string_view::npos) ++p_;
  }
  std::string key_text(std::size_t begin) const {
    std::string_view token = t_.substr(begin, p_ - begin);
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    auto decoded = core::parse_json(token);
    return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
  }

  // Walks the object at the cursor; `inner` is looked for inside the value
  // that `locus` names.
  std::optional<std::size_t> in_object(const Locus& locus, const Locus* inner = nullptr) {
    if (!at('{')) return std::nullopt;
    ++p_;
    std::size_t count = 0;
    for (;;) {
      space();
      // At the closing brace an End locus has its answer; for a key or value it means that the
      // member was not found.
      if (at('}')) return locus.where == Locus::Where::End ? std::optional<std::size_t>(p_) : std::nullopt;
      if (!at('"')) return std::nullopt;
      const std::size_t begin = p_;
      string();
      const std::size_t key_last = p_ - 1;
      // The order of the tests matters: the counter moves only when the name matches. For
      // occurrence 1 of "kind", the first match compares 0 and moves on, and the second compares 1
      // and is the target.
      const bool target = locus.where != Locus::Where::End && key_text(begin) == locus.key && count++ == locus.occurrence;
      space();
      if (!at(':')) return std::nullopt;
      ++p_;
      space();
      if (target) {
        // The cursor stands on the first character of the named value, which is where the nested
        // walk has to start.
        if (inner != nullptr) return in_object(*inner);
        if (locus.where == Locus::Where::Key) return key_last;
        value();
        return p_ - 1;
      }
      value();
      space();
      if (at(',')) ++p_;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

std::string placed(std::string_view text, const Fault& fault) {
  auto offset = Scan(text).find(fault.locus);
  // A fault that cannot be located still gives its message, only without a position.
  if (!offset) return fault.message;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < *offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", fault.message, line, *offset - line_start + 1);
}

// --- The common case straight from the parser's tree ------------------------
// A well-formed record is read without building its whole document first;
// anything this reader does not accept as it stands (a fault, a repeated
// key, the enumerations' object form) goes to read_record, which owns every
// error text.

using Element = simdjson::dom::element;
using simdjson::dom::element_type;

bool dom_text(Element e, std::string& out) {
  if (e.type() != element_type::STRING) return false;
  // Copies the bytes, so the record does not depend on the parser's tree after the callback
  // returns.
  out = std::string_view(e);
  return true;
}

bool dom_opt_text(Element e, std::optional<std::string>& out) {
  // Null leaves the target as it was, which is empty because read_dom starts from a fresh record.
  if (e.is_null()) return true;
  if (e.type() != element_type::STRING) return false;
  out = std::string(std::string_view(e));
  return true;
}

bool dom_value(Element e, std::optional<Json>& out) {
  if (e.is_null()) return true;
  Json v;
  if (!core::json_from_dom(e, v, 1)) return false;
  out = std::move(v);
  return true;
}

template <typename E, std::size_t N>
bool dom_enum(Element e, const std::array<Variant<E>, N>& variants, E& out) {
  if (e.type() != element_type::STRING) return false;
  // The error text is dropped: a false result sends the whole text to read_record, which words the
  // fault again.
  auto v = variant_named(std::string_view(e), variants);
  if (!v) return false;
  out = *v;
  return true;
}

// The depth tells json_from_dom how many objects enclose the value: 1 for a member of the record,
// 2 for a member of its delivery.
bool dom_extra(std::string_view key, Element e, Json& extra, std::size_t depth) {
  Json v;
  if (!core::json_from_dom(e, v, depth)) return false;
  put_unique(extra, std::string(key), std::move(v));
  return true;
}

bool dom_delivery(Element e, std::optional<Delivery>& out) {
  if (e.is_null()) return true;
  if (e.type() != element_type::OBJECT) return false;
  Delivery d;
  bool have[2] = {false, false};
  for (auto field : simdjson::dom::object(e)) {
    const std::string_view key = field.key;
    if (key == "kind" || key == "status") {
      const int idx = key == "kind" ? 0 : 1;
      if (have[idx]) return false;
      have[idx] = true;
      if (!(idx == 0 ? dom_enum(field.value, kDeliveryKinds, d.kind) : dom_enum(field.value, kDeliveryStatuses, d.status))) {
        return false;
      }
    } else if (!dom_extra(key, field.value, d.extra, 2)) {
      return false;
    }
  }
  if (!have[0] || !have[1]) return false;
  // Assigned only after both keys were found, so a declined delivery leaves the target untouched.
  out = std::move(d);
  return true;
}

// An empty result means "not decided here", not "invalid": the object form of a status is declined
// too, although read_record accepts it. No partly filled record gets out.
std::optional<JobRecord> read_dom(Element root) {
  if (root.type() != element_type::OBJECT) return std::nullopt;
  JobRecord r;
  bool have[kKeyCount] = {};
  for (auto field : simdjson::dom::object(root)) {
    const std::string_view key = field.key;
    const int idx = key_index(key);
    if (idx < 0) {
      if (!dom_extra(key, field.value, r.extra, 1)) return std::nullopt;
      continue;
    }
    if (have[idx]) return std::nullopt;
    have[idx] = true;
    bool ok = false;
    switch (idx) {
      case kId: ok = dom_text(field.value, r.id); break;
      case kKind: ok = dom_text(field.value, r.kind); break;
      case kChatId: ok = dom_text(field.value, r.chat_id); break;
      case kToolCallId: ok = dom_text(field.value, r.tool_call_id); break;
      case kActivity: ok = dom_text(field.value, r.activity); break;
      case kInput: ok = dom_value(field.value, r.input); break;
      case kResult: ok = dom_value(field.value, r.result); break;
      case kUsage: ok = dom_value(field.value, r.usage); break;
      case kStatus: ok = dom_enum(field.value, kStatuses, r.status); break;
      case kDelivery: ok = dom_delivery(field.value, r.delivery); break;
      case kError: ok = dom_opt_text(field.value, r.error); break;
      case kErrorCode: ok = dom_opt_text(field.value, r.error_code); break;
      case kCreatedAt: ok = dom_opt_text(field.value, r.created_at); break;
      // Stands for updatedAt, the one named key without a case above.
      default: ok = dom_opt_text(field.value, r.updated_at); break;
    }
    if (!ok) return std::nullopt;
  }
  for (int required : {kId, kKind, kChatId, kToolCallId, kStatus}) {
    if (!have[required]) return std::nullopt;
  }
  return r;
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view to_string(JobStatus status) { return name_of(status, kStatuses); }
std::string_view to_string(DeliveryKind kind) { return name_of(kind, kDeliveryKinds); }
std::string_view to_string(DeliveryStatus status) { return name_of(status, kDeliveryStatuses); }

JobRecord JobRecord::create(std::string id, std::string kind, std::string chat_id, std::string tool_call_id,
                            std::string now) {
  JobRecord r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.chat_id = std::move(chat_id);
  r.tool_call_id = std::move(tool_call_id);
  // Copied here and moved on the next line; the other way round would stamp created_at with a
  // moved-from string.
  r.created_at = now;
  r.updated_at = std::move(now);
  return r;
}

void JobRecord::complete_with_result(core::Json value, std::string now) {
  status = JobStatus::Done;
  result = std::move(value);
  // Replaces the delivery whole: one that was already delivered becomes pending again, and the
  // keys it carried are dropped.
  delivery = Delivery{DeliveryKind::Result, DeliveryStatus::Pending, Json::object()};
  updated_at = std::move(now);
}

void JobRecord::complete_with_error(std::string message, std::string code, std::string now) {
  status = JobStatus::Error;
  error = std::move(message);
  error_code = std::move(code);
  // A failure is handed back as a result like a success; only abort_by_learner uses the abort
  // kind.
  delivery = Delivery{DeliveryKind::Result, DeliveryStatus::Pending, Json::object()};
  updated_at = std::move(now);
}

void JobRecord::abort_by_learner(std::string now) {
  status = JobStatus::Error;
  error = "aborted by learner";
  error_code = "aborted_by_learner";
  delivery = Delivery{DeliveryKind::Abort, DeliveryStatus::Pending, Json::object()};
  updated_at = std::move(now);
}

void JobRecord::mark_delivered(std::string now) {
  // Only the status changes, so the kind and carried keys stay. Without a delivery none is
  // created.
  if (delivery) delivery->status = DeliveryStatus::Delivered;
  updated_at = std::move(now);
}

std::expected<JobRecord, std::string> JobRecord::from_json(core::Json&& v) {
  auto r = read_record(std::move(v));
  // The locus is dropped because there is no text to measure it against.
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

std::expected<JobRecord, std::string> JobRecord::parse(std::string_view text, std::size_t readable_after) {
  std::optional<JobRecord> fast;
  // `fast` stays empty both when the text does not parse and when read_dom declines. The two cases
  // are told apart by the second parse below.
  core::with_json_dom(text, readable_after, [&](simdjson::dom::element root) { fast = read_dom(root); });
  if (fast) return std::move(*fast);
  auto doc = core::parse_json(text, readable_after);
  if (!doc) return std::unexpected(doc.error().message());
  auto r = read_record(std::move(*doc));
  // The scan needs the same text that was parsed, since the locus holds names and counts, not
  // offsets.
  if (!r) return std::unexpected(placed(text, r.error()));
  return std::move(*r);
}

core::Json to_json(const Delivery& delivery) {
  Json out = Json::object();
  put(out, "kind", std::string(to_string(delivery.kind)));
  put(out, "status", std::string(to_string(delivery.status)));
  put_extra(out, delivery.extra);
  return out;
}

core::Json to_json(const JobRecord& r) {
  Json out = Json::object();
  // Room for the 14 named keys plus the carried ones, so appending does not reallocate: two
  // carried keys reserve 16. The type check matters because size() also answers for values that
  // are not objects.
  members(out).reserve(kKeyCount + (r.extra.is_object() ? r.extra.size() : 0));
  put(out, "id", r.id);
  put(out, "kind", r.kind);
  put(out, "chatId", r.chat_id);
  put(out, "toolCallId", r.tool_call_id);
  if (r.input) put(out, "input", *r.input);
  put(out, "status", std::string(to_string(r.status)));
  put(out, "activity", r.activity);
  if (r.delivery) put(out, "delivery", to_json(*r.delivery));
  if (r.result) put(out, "result", *r.result);
  if (r.error) put(out, "error", *r.error);
  if (r.error_code) put(out, "errorCode", *r.error_code);
  if (r.usage) put(out, "usage", *r.usage);
  if (r.created_at) put(out, "createdAt", *r.created_at);
  if (r.updated_at) put(out, "updatedAt", *r.updated_at);
  // Carried keys go last, in the order they were read. The readers put only unnamed keys there, so
  // a record that was read does not get a name twice.
  put_extra(out, r.extra);
  return out;
}

}  // namespace veltrani::store
