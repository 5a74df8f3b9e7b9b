// Open responses: the rubric format and its checks, the built-in rubrics,
// the check of a grade against a rubric, the answer waiting for a grade,
// the word count of an answer, and the removal of the private model answer
// from what the learner sees. The problem texts go back to the tutor model
// verbatim, so it can correct its call.
//
// A "rubric", "levels" or "criteria" argument may also arrive as a JSON text
// holding the array (a text whose first non-white-space character is "[" or
// "{" is parsed first). Names and labels compare trimmed and ASCII
// case-insensitively; results keep the rubric's spelling.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store {

struct ResponseKind {
  enum Value { Short, Essay };
  Value value;
  // "short" or "essay" after trimming white space; exact letter case.
  static std::optional<ResponseKind> parse(std::string_view s);
  friend bool operator==(ResponseKind, ResponseKind) = default;
};

// A checked rubric criterion: its trimmed name and trimmed level labels,
// best first (the last is the lowest level).
struct Criterion {
  std::string name;
  std::vector<std::string> levels;
  friend bool operator==(const Criterion&, const Criterion&) = default;
};

// Which built-in rubric; any value past Quantitative reads as Quantitative.
enum class RubricStyle { Argument = 0, Conceptual = 1, Quantitative = 2 };

struct GradedCriterion {
  std::string criterion;  // the rubric's spelling
  std::string level;      // the rubric's spelling
  std::string feedback;   // trimmed
};

struct Grade {
  std::vector<GradedCriterion> criteria;  // rubric order
  std::string summary;
  std::string overall;  // "good", "partial" or "miss"

  // [{"criterion", "level", "feedback"}, ...]
  core::Json criteria_value() const;
};

struct AwaitingGrade {
  std::string call_id;
  std::vector<Criterion> criteria;
  std::string model_answer;            // trimmed, empty when missing
  std::optional<std::string> node_id;  // trimmed; none when missing or blank
  core::Json rubric;                   // the call's "rubric" argument, parsed
  bool dont_know = false;              // "not sure", or no usable answer text
};

namespace open_response {

// The criteria when this call appended no problem; otherwise none, with every
// problem found appended to `problems`.
std::optional<std::vector<Criterion>> parse_rubric(const core::Json& value, std::vector<std::string>& problems);

core::Json default_rubric(RubricStyle style);

// {"criterion": name, "levels": [Strong, Developing, Missing with the three descriptors]}
core::Json criterion(std::string_view name, std::string_view strong, std::string_view developing,
                     std::string_view missing);

std::expected<Grade, std::vector<std::string>> validate_grade(const core::Json& arguments,
                                                              const std::vector<Criterion>& rubric, bool dont_know);

// All graded entries at their lowest level: "miss"; "good" with any at the
// lowest: "partial"; otherwise `overall`.
std::string consistent_overall(std::string_view overall, const std::vector<Criterion>& rubric,
                               const std::vector<GradedCriterion>& graded);

// The latest answered "open_response" call of a complete reply, unless its
// result is an error or a dismissal, it was graded already, or its rubric
// does not check.
std::optional<AwaitingGrade> awaiting_grade(const SessionRecord& record);

// Maximal runs of non-white-space (Unicode White_Space).
std::size_t word_count(std::string_view text);

// Removes "modelAnswer" from the arguments of a reply's "open_response"
// calls (arguments given as a JSON text become the object without it); the
// last argument key takes the removed key's place.
// Whether anything changed.
bool redact_message(StoredMessage& message);
// redact_message over every message: what the learner may be shown.
void learner_view(SessionRecord& record);

}  // namespace open_response
}  // namespace veltrani::store
