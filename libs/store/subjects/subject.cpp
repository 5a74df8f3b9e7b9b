/*
 * Looks up study disciplines in a constant table and converts a Subject to and from JSON. The id
 * lookups all go through row(), and the label and family methods of Subject build on them with
 * "Other" as the fallback. Reading goes from JSON text through the parser to from_value, which
 * gives up on a bad discipline or source but tolerates a bad book or kind. Writing uses the name
 * functions, whose words are the ones the reader accepts, so a valid subject survives the round
 * trip.
 */
#include "store/subjects/subject.h"

#include <array>

#include "core/utf8.h"

namespace veltrani::store {
namespace {

using F = DisciplineFamily;

// Ids are matched against stored subjects, so renaming one makes subjects saved under the old id
// read as none. Labels can change freely, as they are not stored. The row order is the listing
// order.
constexpr std::array<Discipline, 20> kCatalogue{{
    {"biology", "Biology", F::Stem},
    {"microbiology", "Microbiology", F::Stem},
    {"chemistry", "Chemistry", F::Stem},
    {"physics", "Physics", F::Stem},
    {"mathematics", "Mathematics", F::Stem},
    {"computer-science", "Computer science", F::Stem},
    {"engineering", "Engineering", F::Stem},
    {"history", "History", F::Humanities},
    {"literature", "Literature", F::Humanities},
    {"philosophy", "Philosophy", F::Humanities},
    {"languages-linguistics", "Languages & linguistics", F::Humanities},
    {"arts-music", "Arts & music", F::Humanities},
    {"psychology", "Psychology", F::Social},
    {"sociology", "Sociology", F::Social},
    {"economics", "Economics", F::Social},
    {"political-science", "Political science", F::Social},
    {"anthropology", "Anthropology", F::Social},
    {"business", "Business", F::Social},
    {"law", "Law", F::Social},
    {"other", "Other", F::Other},
}};

// The member's text when `object` holds it as a string.
const std::string* string_member(const core::Json& object, std::string_view key) {
  const auto it = object.find(key);
  // The pointer refers to the string inside the object, so it is valid only while that object
  // lives unchanged. Missing and mistyped members both give null.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

namespace subject {

std::span<const Discipline> catalogue() { return kCatalogue; }

// A linear scan is enough for 20 rows. The pointer refers to static data and stays valid for the
// whole program.
const Discipline* row(std::string_view id) {
  for (const auto& d : kCatalogue)
    if (d.id == id) return &d;
  return nullptr;
}

bool is_known_discipline(std::string_view id) { return row(id) != nullptr; }

std::optional<std::string_view> discipline_label(std::string_view id) {
  if (const Discipline* d = row(id)) return d->label;
  return std::nullopt;
}

std::optional<DisciplineFamily> discipline_family(std::string_view id) {
  if (const Discipline* d = row(id)) return d->family;
  return std::nullopt;
}

std::string_view family_name(DisciplineFamily family) {
  switch (family) {
    case F::Stem: return "stem";
    case F::Humanities: return "humanities";
    case F::Social: return "social";
    case F::Other: return "other";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "other";
}

std::string_view kind_name(SubjectKind kind) { return kind == SubjectKind::General ? "general" : "course"; }

std::string_view source_name(SubjectSource source) {
  return source == SubjectSource::Inferred ? "inferred" : "user";
}

// The inverse of kind_name; the two must change together or stored kinds will no longer be read
// back.
std::optional<SubjectKind> parse_kind(std::string_view text) {
  if (text == "course") return SubjectKind::Course;
  if (text == "general") return SubjectKind::General;
  return std::nullopt;
}

core::Json to_value(const std::optional<Subject>& subject) {
  return subject ? subject->to_value() : core::Json(nullptr);
}

std::optional<std::string> discipline_from_value(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  // Only a view of the trimmed part, so " biology " matches "biology"; the copy is made once the
  // id is known to be valid.
  const std::string_view id = core::utf8::trim(value.get_ref<const std::string&>());
  if (!is_known_discipline(id)) return std::nullopt;
  return std::string(id);
}

// Two layers of absence: the error means the text is not JSON, while an empty optional inside a
// success means valid JSON without a usable subject, such as null or {}.
std::expected<std::optional<Subject>, core::JsonError> deserialize_subject(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Subject::from_value(*value);
}

std::expected<std::optional<std::string>, core::JsonError> deserialize_discipline(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return discipline_from_value(*value);
}

}  // namespace subject

std::string_view Subject::label() const {
  return subject::discipline_label(discipline).value_or("Other");
}

DisciplineFamily Subject::family() const {
  return subject::discipline_family(discipline).value_or(DisciplineFamily::Other);
}

// The book is written as null rather than left out, so stored subjects all have the same members.
core::Json Subject::to_value() const {
  core::Json out = core::Json::object();
  out["discipline"] = discipline;
  out["book"] = book ? core::Json(*book) : core::Json(nullptr);
  out["level"] = nullptr;
  out["kind"] = subject::kind_name(kind);
  out["source"] = subject::source_name(source);
  return out;
}

// Discipline and source are required and end the read when unusable; book and kind only fall back.
std::optional<Subject> Subject::from_value(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  Subject s;
  // Wrapped in a lambda so that a missing key and an unusable value end in the same nullopt,
  // tested once below.
  auto discipline = [&]() -> std::optional<std::string> {
    const auto it = value.find("discipline");
    return it == value.end() ? std::nullopt : subject::discipline_from_value(*it);
  }();
  if (!discipline) return std::nullopt;
  s.discipline = std::move(*discipline);

  // Unlike the discipline, the source is not trimmed: " user" makes the whole subject read as
  // none.
  const std::string* source = string_member(value, "source");
  if (source == nullptr) return std::nullopt;
  if (*source == "user")
    s.source = SubjectSource::User;
  else if (*source == "inferred")
    s.source = SubjectSource::Inferred;
  else
    return std::nullopt;

  if (const std::string* book = string_member(value, "book")) {
    const std::string_view trimmed = core::utf8::trim(*book);
    // A book of only spaces trims to nothing and stays unset, which keeps the rule that a present
    // book is never empty.
    if (!trimmed.empty()) s.book = std::string(trimmed);
  }
  // Trimmed before parsing because parse_kind is exact: " general " reads as General, while
  // "General" falls back to Course.
  if (const std::string* kind = string_member(value, "kind"))
    s.kind = subject::parse_kind(core::utf8::trim(*kind)).value_or(SubjectKind::Course);
  return s;
}

}  // namespace veltrani::store
