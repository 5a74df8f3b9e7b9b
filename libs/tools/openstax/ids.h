// How textbooks are named: the one organisation and branch read, the
// repository-name and slug rules, book references ("osbooks-physics" or
// "osbooks-bundle/book-slug") and the display title of a reference.
// Pure; nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrani::tools::openstax {

inline constexpr std::string_view kOrg = "openstax";
inline constexpr std::string_view kBranch = "main";
inline constexpr std::string_view kRepoPrefix = "osbooks-";
inline constexpr std::string_view kDefaultBook = "osbooks-microbiology";

// "osbooks-" and at least one more character, each an ASCII lower-case
// letter, digit, "." or "-".
bool is_valid_book_id(std::string_view name);

// Non-empty, not starting with "-", every character "-" or alphanumeric and
// not upper-case (Unicode): "física" passes, "Física" does not.
bool is_valid_slug(std::string_view slug);

struct BookRef {
  std::string_view repository;
  std::optional<std::string_view> slug;
};
// Splits at the first "/" and checks both parts; slices of `text`.
std::optional<BookRef> parse_book_ref(std::string_view text);

// "m" and one or more ASCII digits, nothing trimmed.
bool is_module_id(std::string_view text);

// "osbooks-college-physics" -> "College Physics": the part after the last
// "/", without the prefix, each "-" a space, each piece's first character
// upper-cased.
std::string book_title(std::string_view id);

}  // namespace veltrani::tools::openstax
