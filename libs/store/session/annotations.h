// Highlights and bookmarks the learner puts on a session's messages. An
// Anchor names the message, the quoted text with a little context, and its
// position in UTF-16 code units of the message's source text (the units the
// user interface counts).
//
// Reading is tolerant: an annotation that is not acceptable is dropped, and
// keys beyond the seven are not kept. All seven keys are always written,
// nulls included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::store {

struct HighlightColor {
  enum Value { Key, Exam, Confusing };
  Value value;

  // Exactly "key", "exam" or "confusing".
  static std::optional<HighlightColor> parse(std::string_view s);
  std::string_view name() const;
  friend bool operator==(HighlightColor, HighlightColor) = default;
};

enum class AnnotationKind { Highlight, Bookmark };

struct Anchor {
  std::string message_id;
  std::string quote;
  std::string prefix;
  std::string suffix;
  std::uint64_t start = 0;  // UTF-16 code units
  std::uint64_t end = 0;    // exclusive

  static std::optional<Anchor> from_value(const core::Json& v);
  core::Json to_value() const;
};

struct Annotation {
  std::string id;
  AnnotationKind kind = AnnotationKind::Highlight;
  std::optional<HighlightColor> color;  // always on a highlight, never on a bookmark
  Anchor anchor;
  std::optional<std::string> note;
  std::optional<std::string> label;
  std::string created_at;

  static std::optional<Annotation> from_value(const core::Json& v);
  core::Json to_value() const;
};

namespace annotations {

// An array's acceptable annotations in order; anything else reads as none.
std::vector<Annotation> deserialize_annotations(const core::Json& v);
core::Json to_value(const std::vector<Annotation>& list);

}  // namespace annotations
}  // namespace veltrani::store
