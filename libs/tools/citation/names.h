// Name: a person's name as citations keep it (family, given, suffix), how
// it is read from a displayed string, and the printed forms of the three
// reference styles. In every printed form the given name is trimmed and
// counts as missing when absent or blank; family and suffix print as stored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::tools::citation {

struct Name {
  std::string family;                 // with any particles ("van Dalen")
  std::optional<std::string> given;   // given names or initials, as delivered
  std::optional<std::string> suffix;  // generational suffix, as written

  // Family and given trimmed of White_Space; a blank given name is absent.
  static Name create(std::string_view family, std::string_view given);
  // Splits a displayed name ("Dr. Rosa Ellen Marsh Jr.", "Marsh, Rosa"):
  // degree words dropped, generational suffixes kept, family-name particles
  // ("van", "de", ...) joined to the family name. None when nothing remains.
  static std::optional<Name> from_display(std::string_view display);

  // The given name as initials ("Anna-Marie Beth" -> "A.-M. B."); none when
  // there is no given name or it yields no letter.
  std::optional<std::string> initials() const;

  // "Marsh, Rosa Ellen, Jr."
  std::string inverted() const;
  // "Rosa Ellen Marsh" then ", Jr." (comma set) or " Jr." (comma clear).
  std::string direct_with(bool comma_before_suffix) const;
  // direct_with(true), except a suffix of only I, V and X ("III", "iv")
  // follows after a plain space.
  std::string direct() const;
  // direct_with(false).
  std::string chicago_direct() const;
  // "Marsh, R. E., Jr."
  std::string apa_inverted() const;
  // "R. E. Marsh"; never the suffix.
  std::string apa_direct() const;

  // {"family", "given"?, "suffix"?}: given and suffix only when present.
  core::Json to_json() const;
  // Unknown keys are ignored; a missing family reads as ""; null or
  // missing given/suffix read as absent; any other wrong type fails.
  static std::expected<Name, std::string> from_json(const core::Json& value);

  bool operator==(const Name&) const = default;
};

// "A", "A and B", "A, B, and C": a serial comma from three names on.
std::string join_and(const std::vector<std::string>& names, std::string_view conjunction);

}  // namespace veltrani::tools::citation
