/*
 * Converts cram sheets between JSON and structs. Reading goes through one object walker that
 * refuses repeated keys and hands each member to a callback, which picks a typed reader by key;
 * the first error travels up unchanged and ends the read. Writing builds objects key by key, and
 * the order of the assignments is the order of the keys in the output. The file form and the two
 * views share the same helpers but differ in their keys and order.
 */
#include "store/cram/sheet.h"

#include <array>
#include <cmath>
#include <string_view>

namespace veltrani::store {
namespace {

using core::Json;
namespace json = core::json;

using Status = std::expected<void, std::string>;

// Calls `on(key, value)` for every member of an object that holds no key
// twice; `what` names the record in the error when it is no object.
template <typename F>
Status walk(const Json& v, std::string_view what, F&& on) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, what));
  // Checked before any member is handed on, so a repeat is refused even under a key the callback
  // would ignore.
  if (auto repeated = json::first_repeated_key(v)) return std::unexpected(json::duplicate_field(*repeated));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Stops at the first refusal. Members read before it stay in the target, so a caller has to
    // discard the target on error.
    if (auto ok = on(it.key(), it.value()); !ok) return ok;
  }
  return {};
}

Status text(const Json& v, std::string& out) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// Null and a missing key end the same way, as an empty optional; any other value has to be a
// string.
Status opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto s = json::as_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

Status count(const Json& v, std::uint64_t& out) {
  auto n = json::as_u64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

Status read_minutes(const Json& v, std::uint8_t& out) {
  auto n = json::as_u64(v);
  // Replaces the reader's own error so that the message asks for a u8: -1 fails here, while 300
  // passes and is caught by the range check.
  if (!n) return std::unexpected(json::invalid_type(v, "u8"));
  // Has to come before the cast, which would turn 300 into 44 without complaint.
  if (*n > 255) return std::unexpected("invalid value: " + json::describe(v) + ", expected u8");
  out = static_cast<std::uint8_t>(*n);
  return {};
}

Status texts(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    // The element is added first and filled in place, so a failed read leaves a partly filled list
    // behind.
    if (auto ok = text(e, out.emplace_back()); !ok) return ok;
  }
  return {};
}

// Reads an array of records, with `read` filling each one. An element starts default-constructed,
// so keys absent from its object keep the struct's defaults.
template <typename T, typename Read>
Status list(const Json& v, std::vector<T>& out, Read&& read) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    if (auto ok = read(e, out.emplace_back()); !ok) return ok;
  }
  return {};
}

Status section(const Json& v, CramSection& out) {
  return walk(v, "a cram sheet section", [&](const std::string& key, const Json& value) -> Status {
    if (key == "heading") return text(value, out.heading);
    if (key == "nodeIds") return texts(value, out.node_ids);
    // Success for an unknown key is what makes it ignored, not an error.
    return {};
  });
}

Status drill_item(const Json& v, DrillItem& out) {
  return walk(v, "a cram drill item", [&](const std::string& key, const Json& value) -> Status {
    if (key == "id") return text(value, out.id);
    if (key == "nodeId") return text(value, out.node_id);
    if (key == "prompt") return text(value, out.prompt);
    if (key == "answer") return text(value, out.answer);
    return {};
  });
}

Status read_usage(const Json& v, CramUsage& out) {
  return walk(v, "a cram sheet's usage", [&](const std::string& key, const Json& value) -> Status {
    if (key == "inputTokens") return count(value, out.input_tokens);
    if (key == "outputTokens") return count(value, out.output_tokens);
    if (key == "costUsd") {
      // Null means the cost is not known, which is kept apart from a cost of 0.
      if (value.is_null()) {
        out.cost_usd.reset();
        return {};
      }
      auto cost = json::as_f64(value);
      if (!cost) return std::unexpected(std::move(cost.error()));
      // A number too large for a double would not write back as itself.
      if (!std::isfinite(*cost)) return std::unexpected("invalid value: " + json::describe(value) + ", expected f64");
      out.cost_usd = *cost;
      return {};
    }
    if (key == "subscription") return opt_text(value, out.subscription);
    return {};
  });
}

Status results(const Json& v, std::map<std::string, bool, std::less<>>& out) {
  out.clear();
  return walk(v, "a map of drill results", [&](const std::string& key, const Json& value) -> Status {
    auto got = json::as_bool(value);
    if (!got) return std::unexpected(std::move(got.error()));
    // The emplace cannot meet an existing key: the map was cleared and the walk has already
    // refused repeats.
    out.emplace(key, *got);
    return {};
  });
}

Json sections_value(const std::vector<CramSection>& sections) {
  Json out = Json::array();
  for (const auto& s : sections) out.push_back(Json{{"heading", s.heading}, {"nodeIds", s.node_ids}});
  return out;
}

Json drill_value(const std::vector<DrillItem>& drill) {
  Json out = Json::array();
  for (const auto& d : drill) {
    out.push_back(Json{{"id", d.id}, {"nodeId", d.node_id}, {"prompt", d.prompt}, {"answer", d.answer}});
  }
  return out;
}

// Keeps the key in the output with a null value, so an absent exam still shows as `examId`.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys every form of a sheet starts with, up to `createdAt`.
Json head(const CramSheet& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["examId"] = opt(s.exam_id);
  out["title"] = s.title;
  out["minutes"] = s.minutes;
  out["createdAt"] = s.created_at;
  return out;
}

}  // namespace

Json to_json(const CramUsage& u) {
  Json out = Json::object();
  out["inputTokens"] = u.input_tokens;
  out["outputTokens"] = u.output_tokens;
  out["costUsd"] = u.cost_usd ? Json(*u.cost_usd) : Json(nullptr);
  // Unlike the cost, an absent plan leaves its key out altogether.
  if (u.subscription) out["subscription"] = *u.subscription;
  return out;
}

std::expected<CramSheet, std::string> CramSheet::from_json(const Json& value) {
  CramSheet s;
  // Records that the key was present, not that it held something: an `id` of "" passes here, while
  // an object without the key is refused after the walk.
  bool has_id = false;
  auto read = walk(value, "a cram sheet", [&](const std::string& key, const Json& v) -> Status {
    if (key == "id") {
      has_id = true;
      return text(v, s.id);
    }
    if (key == "examId") return opt_text(v, s.exam_id);
    if (key == "title") return text(v, s.title);
    if (key == "minutes") return read_minutes(v, s.minutes);
    if (key == "createdAt") return text(v, s.created_at);
    if (key == "sheetMarkdown") return text(v, s.sheet_markdown);
    if (key == "sections") return list(v, s.sections, section);
    if (key == "drill") return list(v, s.drill, drill_item);
    if (key == "usage") return read_usage(v, s.usage);
    if (key == "sourceNodeIds") return texts(v, s.source_node_ids);
    if (key == "drillResults") return results(v, s.drill_results);
    return {};
  });
  // A bad value is reported ahead of a missing id. The partly filled sheet is dropped with the
  // return.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!has_id) return std::unexpected(json::missing_field("id"));
  return s;
}

Json CramSheet::to_summary_value() const {
  Json out = head(*this);
  out["sections"] = sections_value(sections);
  out["usage"] = to_json(usage);
  out["sourceNodeIds"] = source_node_ids;
  return out;
}

Json CramSheet::to_value() const {
  // Built on the summary, so a key added there shows up here too, ahead of the text and the drill.
  Json out = to_summary_value();
  out["sheetMarkdown"] = sheet_markdown;
  out["drill"] = drill_value(drill);
  return out;
}

// Assembles its keys itself because the file puts `sheetMarkdown` ahead of `sections`, an order
// the summary cannot be extended into. It is also the only form that carries the drill results.
Json to_json(const CramSheet& s) {
  Json out = head(s);
  out["sheetMarkdown"] = s.sheet_markdown;
  out["sections"] = sections_value(s.sections);
  out["drill"] = drill_value(s.drill);
  out["usage"] = to_json(s.usage);
  out["sourceNodeIds"] = s.source_node_ids;
  Json results = Json::object();
  // The map iterates in byte order, so "d10" is written before "d2".
  for (const auto& [id, got] : s.drill_results) results[id] = got;
  out["drillResults"] = std::move(results);
  return out;
}

}  // namespace veltrani::store
