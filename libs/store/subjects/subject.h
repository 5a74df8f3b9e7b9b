// The discipline catalogue (20 disciplines in 4 families, constant data)
// and the subject of a study session: what is studied, coursework or
// general interest, an optional textbook, and who chose it.
//
// Lookups compare ids exactly (byte for byte, no trimming) and allocate
// nothing. Reading a subject is lenient: misspelled or mistyped content
// reads as no subject, no book or the course kind, never as an error, so a
// bad subject never makes the record holding it unreadable.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltrani::store {

enum class DisciplineFamily { Stem, Humanities, Social, Other };

struct Discipline {
  std::string_view id;  // lower-case ASCII words joined by "-"
  std::string_view label;
  DisciplineFamily family;
};

enum class SubjectKind { Course, General };
enum class SubjectSource { User, Inferred };

struct Subject {
  std::string discipline;           // a catalogue id, trimmed
  std::optional<std::string> book;  // never empty when present
  SubjectKind kind = SubjectKind::Course;
  SubjectSource source = SubjectSource::User;

  // The discipline's label, "Other" for an id outside the catalogue.
  std::string_view label() const;
  // The discipline's family, Other for an id outside the catalogue.
  DisciplineFamily family() const;

  // {"discipline", "book" (null when none), "level": null, "kind",
  // "source"}, every key always written, in this order.
  core::Json to_value() const;
  // A subject, or none when the value is not an object, its trimmed
  // "discipline" is not a catalogue id, or its "source" is not exactly
  // "user" or "inferred". "book" and "kind" are trimmed; an empty or
  // non-string book is none, an unknown kind is course; "level" and other
  // members are ignored.
  static std::optional<Subject> from_value(const core::Json& value);

  friend bool operator==(const Subject&, const Subject&) = default;
};

namespace subject {

// The 20 rows in listing order.
std::span<const Discipline> catalogue();

// The row whose id equals `id`, or null.
const Discipline* row(std::string_view id);
bool is_known_discipline(std::string_view id);
std::optional<std::string_view> discipline_label(std::string_view id);
std::optional<DisciplineFamily> discipline_family(std::string_view id);

// "stem", "humanities", "social", "other".
std::string_view family_name(DisciplineFamily family);
// "course" / "general"; "user" / "inferred".
std::string_view kind_name(SubjectKind kind);
std::string_view source_name(SubjectSource source);
// Exactly "course" or "general" (case-sensitive, no trimming), else none.
std::optional<SubjectKind> parse_kind(std::string_view text);

// An optional subject field as stored: null for none, else to_value.
core::Json to_value(const std::optional<Subject>& subject);

// A "discipline" field read leniently: a string whose trimmed text is a
// catalogue id gives that id; anything else (null included) gives none.
std::optional<std::string> discipline_from_value(const core::Json& value);

// The same two readers over a field's JSON text: absent for null or an
// unusable value; an error only when the text is not JSON.
std::expected<std::optional<Subject>, core::JsonError> deserialize_subject(std::string_view text);
std::expected<std::optional<std::string>, core::JsonError> deserialize_discipline(std::string_view text);

}  // namespace subject
}  // namespace veltrani::store
