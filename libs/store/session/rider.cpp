/*
 * Turns the review rider of a session into JSON and back. Reading is lenient about the whole and
 * strict about the parts: from_value gives no rider unless one usable node id remains, while
 * read_result drops a bad result entry without touching its neighbours. Grades pass through one
 * pair of functions in both directions, so the written words are the ones accepted on reading.
 */
#include "store/session/rider.h"

#include "core/utf8.h"
#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;

std::optional<ReviewResult> read_result(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto node = detail::string_member(e, "nodeId");
  if (!node) return std::nullopt;
  auto g = detail::string_member(e, "grade");
  auto grade = g ? parse_review_grade(*g) : std::nullopt;
  if (!grade) return std::nullopt;
  const Json* att = detail::find(e, "attempt");
  // The range is checked on the wide count before the cast, because 4294967296 would otherwise
  // wrap to attempt 0.
  if (att == nullptr || !detail::is_count(*att) || detail::count_of(*att) > 0xFFFFFFFFull) return std::nullopt;
  return ReviewResult{std::string(*node), *grade, static_cast<std::uint32_t>(detail::count_of(*att)),
                      std::string(detail::string_member(e, "callId").value_or("")),
                      std::string(detail::string_member(e, "at").value_or(""))};
}

}  // namespace

std::string_view review_grade_name(ReviewGrade g) {
  switch (g) {
    case ReviewGrade::Good: return "good";
    case ReviewGrade::Partial: return "partial";
    case ReviewGrade::Miss: return "miss";
  }
  // Reached only by a value outside the enumerators; parse_review_grade refuses the empty word.
  return "";
}

std::optional<ReviewGrade> parse_review_grade(std::string_view text) {
  if (text == "good") return ReviewGrade::Good;
  if (text == "partial") return ReviewGrade::Partial;
  if (text == "miss") return ReviewGrade::Miss;
  return std::nullopt;
}

std::optional<ReviewRider> ReviewRider::from_value(const Json& v) {
  const Json* ids = detail::find(v, "nodeIds");
  if (ids == nullptr || !ids->is_array()) return std::nullopt;
  ReviewRider r;
  for (const Json& e : *ids) {
    if (!e.is_string()) continue;
    // Ids are stored trimmed, so " n1 " becomes "n1" and a blank one is skipped. Duplicates are
    // kept.
    std::string_view t = core::utf8::trim(detail::str(e));
    if (!t.empty()) r.node_ids.emplace_back(t);
  }
  if (r.node_ids.empty()) return std::nullopt;
  if (const Json* res = detail::find(v, "results"); res != nullptr && res->is_array()) {
    for (const Json& e : *res) {
      if (auto x = read_result(e)) r.results.push_back(std::move(*x));
    }
  }
  if (auto ex = detail::string_member(v, "examId")) r.exam_id = std::string(*ex);
  r.started_at = std::string(detail::string_member(v, "startedAt").value_or(""));
  return r;
}

Json ReviewRider::to_value() const {
  Json o = Json::object();
  put(o, "nodeIds", Json(node_ids));
  // An absent exam is written as null, which keeps it apart from an exam id that is the empty
  // string.
  put(o, "examId", exam_id ? Json(*exam_id) : Json(nullptr));
  put(o, "startedAt", started_at);
  Json res = Json::array();
  for (const auto& x : results) {
    Json e = Json::object();
    put(e, "nodeId", x.node_id);
    put(e, "grade", std::string(review_grade_name(x.grade)));
    put(e, "attempt", x.attempt);
    put(e, "callId", x.call_id);
    put(e, "at", x.at);
    res.push_back(std::move(e));
  }
  put(o, "results", std::move(res));
  return o;
}

// The pointer leads into results, so it is valid only until that vector changes or the rider goes
// away.
const ReviewResult* ReviewRider::result(std::string_view node_id, std::uint32_t attempt) const {
  for (const auto& x : results) {
    if (x.node_id == node_id && x.attempt == attempt) return &x;
  }
  return nullptr;
}

namespace review {

Json serialize_rider(const std::optional<ReviewRider>& rider) {
  return rider ? rider->to_value() : Json(nullptr);
}

}  // namespace review
}  // namespace veltrani::store
