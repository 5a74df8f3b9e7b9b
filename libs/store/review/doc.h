// ReviewDoc: the learner's whole spaced-review state as kept in
// "review.json": one entry per tracked map node (strength on the interval
// ladder, due time, graded history), the exams, and the open review session.
//
// Reading is lenient and never fails: members that break a rule are dropped
// one by one and left out on the next write; a value that is not an object
// is the empty document. "version" and unknown keys are not kept; the writer
// always writes "version" 1 and the known keys in their fixed order, nodes
// in byte order of their ids. Equality is structural over every field, so a
// read-modify-write can tell whether anything changed without writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "store/session/rider.h"

namespace veltrani::store {

// How an entry came under review: "new", "existing", "shaky", "confusing".
struct Seeded {
  enum Value : std::uint8_t { New = 0, Existing = 1, Shaky = 2, Confusing = 3 };
  Value value = New;

  constexpr Seeded() = default;
  constexpr Seeded(Value v) : value(v) {}  // NOLINT: implicit by design

  // Exactly one of the four words.
  static std::optional<Seeded> parse(std::string_view text);
  std::string_view name() const;
  friend bool operator==(Seeded, Seeded) = default;
};

// One graded answer.
struct HistoryRow {
  std::string at;
  ReviewGrade grade = ReviewGrade::Good;
  std::uint32_t attempt = 1;  // 1 for a first answer, 2 for a retry
  std::string key;            // identifies the answer; empty when none was given

  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

struct NodeReview {
  std::uint8_t strength = 0;  // 0 to 5: the index into the interval ladder
  std::optional<std::string> last_reviewed;
  std::string next_due;
  Seeded seeded;
  std::optional<std::string> seeded_at;
  std::vector<HistoryRow> history;  // oldest first, at most 20

  // `next_due` in Unix ms; the smallest 64-bit value when it does not parse,
  // so that such a node is due before any other.
  std::int64_t next_due_ms() const;

  friend bool operator==(const NodeReview&, const NodeReview&) = default;
};

struct ExamScope {
  std::vector<std::string> disciplines;
  std::vector<std::string> chat_ids;

  // The discipline equals one of `disciplines`, or one of the session ids
  // equals one of `chat_ids`; exact byte comparisons.
  bool contains(std::optional<std::string_view> discipline, const std::vector<std::string>& chat_ids) const;
  // "disciplines" then "chatIds", each only when non-empty.
  core::Json to_value() const;

  friend bool operator==(const ExamScope&, const ExamScope&) = default;
};

struct Exam {
  std::string id;    // never empty
  std::string name;
  std::string date;  // the local calendar day "YYYY-MM-DD"
  ExamScope scope;   // at least one list non-empty
  std::string created_at;

  // "id", "name", "date", "scope", "createdAt".
  core::Json to_value() const;

  friend bool operator==(const Exam&, const Exam&) = default;
};

struct OpenSession {
  std::string chat_id;
  std::string started_at;

  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};

struct ReviewDoc {
  std::optional<std::string> initialized_at;
  std::map<std::string, NodeReview, std::less<>> nodes;  // byte order of the ids
  std::vector<Exam> exams;
  std::optional<OpenSession> open_session;

  static ReviewDoc from_value(const core::Json& v);
  // The document in a text (followed in memory by `readable_after` readable
  // bytes, as for core::parse_json), read by the rules of from_value without
  // building the JSON document; the parse error when the text is no JSON.
  static std::expected<ReviewDoc, core::JsonError> parse(std::string_view text, std::size_t readable_after = 0);

  core::Json to_value() const;

  friend bool operator==(const ReviewDoc&, const ReviewDoc&) = default;
};

// to_value()'s value written straight as text, without building it.
void write_json(core::JsonWriter& w, const ReviewDoc& doc);

}  // namespace veltrani::store
