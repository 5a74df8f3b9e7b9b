/*
 * Shared helpers that decide whether a field counts as present, who leads an entry and how months
 * and page labels read.
 */
#include "tools/citation/fields.h"

#include <array>

#include "core/utf8.h"

namespace veltrani::tools::citation::detail {

// Returns a view into the caller's string, so that string must outlive the result. A field of
// spaces counts as missing.
std::optional<std::string_view> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string italic(std::string_view text) {
  std::string out = "*";
  out += text;
  out.push_back('*');
  return out;
}

// `name` is compared as given, so callers pass text already trimmed by present(). An author with a
// given name never matches.
bool is_group_author(const std::vector<Name>& authors, std::string_view name) {
  for (const auto& author : authors) {
    const bool has_given = author.given && !core::utf8::trim(*author.given).empty();
    if (!has_given && core::utf8::trim(author.family) == name) return true;
  }
  return false;
}

Lead lead(const Source& source) {
  if (!source.authors.empty()) return Lead::Authors;
  const auto kind = source.kind;
  // Textbook and Chapter are absent, so their editors are named later in the entry.
  const bool book = kind == SourceKind::Book || kind == SourceKind::EditedBook || kind == SourceKind::Classic;
  return book && !source.editors.empty() ? Lead::Editors : Lead::Nobody;
}

std::string_view month_name(std::uint8_t month) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  return kMonths[month - 1];
}

std::string_view page_label(std::string_view pages) {
  // "14" gives "p."; "14-18" and "3, 9" give "pp.".
  const bool many = pages.find(',') != std::string_view::npos || pages.find('-') != std::string_view::npos ||
                    pages.find("\u2013") != std::string_view::npos || pages.find("\u2014") != std::string_view::npos;
  return many ? "pp." : "p.";
}

}  // namespace veltrani::tools::citation::detail
