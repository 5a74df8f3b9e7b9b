/*
 * Prepares the sources of a session as match keys and uses them to rewrite the references list in
 * a reply. known_citations folds each title and formats each reference once; restore_references
 * then walks the reply line by line, folds each list entry the same way and puts the reference of
 * the first match in its place. Titles and entries can only meet because both go through fold, so
 * a change there shifts both sides together.
 */
#include "agents/citations.h"

#include <algorithm>

#include "agents/text.h"
#include "core/utf8.h"
#include "tools/citation/citation.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents::citations {
namespace {


struct ListEntry {
  std::string_view prefix;  // leading white space and the marker
  std::string_view body;
};

// "- ", "* ", "+ " or digits and ". " after the line's leading white space.
std::optional<ListEntry> list_entry(std::string_view line) {
  // For "  12. Foo" the indent is 2 and the marker 4 (two digits, full stop, space), so the prefix
  // is "  12. " and the body "Foo".
  const std::string_view rest = core::utf8::trim_start(line);
  const std::size_t indent = line.size() - rest.size();
  std::size_t marker = 0;
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    marker = 2;
  } else {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || rest.substr(digits, 2) != ". ") return std::nullopt;
    marker = digits + 2;
  }
  return ListEntry{line.substr(0, indent + marker), line.substr(indent + marker)};
}

// Tries the DOI of every source before any title, so a DOI hit on a later source beats a title hit
// on an earlier one. Within a pass the first source wins. The pointer refers into the caller's
// span.
const KnownCitation* match(std::string_view folded_body, std::span<const KnownCitation> known) {
  for (const auto& k : known) {
    if (k.doi && folded_body.find(*k.doi) != std::string_view::npos) return &k;
  }
  // A short title (one word, say) would match too much prose.
  constexpr std::size_t kMinTitleChars = 12;
  for (const auto& k : known) {
    // The length test also keeps out an empty title, which find would report in every entry.
    if (core::utf8::scalar_count(k.folded_title) >= kMinTitleChars &&
        folded_body.find(k.folded_title) != std::string_view::npos) {
      return &k;
    }
  }
  return nullptr;
}

std::string_view without_cr(std::string_view line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

std::vector<KnownCitation> known_citations(const store::SessionRecord& record, tools::citation::CitationStyle style) {
  std::vector<KnownCitation> known;
  for (const auto& source : session_sources(record)) {
    std::string title = fold(source.title);
    while (!title.empty() && title.back() == '.') title.pop_back();
    std::optional<std::string> doi;
    if (source.doi) {
      const auto trimmed = core::utf8::trim(*source.doi);
      // A blank DOI stays unset, because an empty string would be found in every entry.
      if (!trimmed.empty()) doi = tools::unicode::to_lower(trimmed);
    }
    known.push_back({std::move(title), tools::citation::citation(source, style), std::move(doi)});
  }
  return known;
}

std::string fold(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = core::utf8::decode_next(text, pos);
    if (!c) {
      // Bytes that do not decode are copied unchanged.
      mapped.append(text.substr(at, pos - at));
      continue;
    }
    switch (*c) {
      case U'*':
      case U'_':
        break;
      case U'\u2010':
      case U'\u2011':
      case U'\u2013':
      case U'\u2014':
        mapped.push_back('-');
        break;
      case U'\u201C':
      case U'\u201D':
      case U'\u201E':
      case U'\u2033':
        mapped.push_back('"');
        break;
      case U'\u2018':
      case U'\u2019':
      case U'\u2032':
        mapped.push_back('\'');
        break;
      default:
        mapped.append(text.substr(at, pos - at));
    }
  }
  // Collapsing comes after the mapping because a dropped marker can leave two spaces: "a * b"
  // becomes "a  b", then "a b".
  return tools::unicode::to_lower(tools::unicode::collapse_white_space(mapped));
}

bool is_references_heading(std::string_view line) {
  auto s = core::utf8::trim(line);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  s = core::utf8::trim(s);
  while (!s.empty() && s.front() == '*') s.remove_prefix(1);
  while (!s.empty() && s.back() == '*') s.remove_suffix(1);
  s = core::utf8::trim(s);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return equals_ascii_ci(s, "references");
}

std::optional<std::string> restore_references(std::string_view text, std::span<const KnownCitation> known) {
  if (known.empty()) return std::nullopt;
  const auto lines = split_lines(text);
  if (std::none_of(lines.begin(), lines.end(),
                   [](std::string_view line) { return is_references_heading(without_cr(line)); })) {
    return std::nullopt;
  }
  // An empty string means the original line is kept. A replacement is never empty, since its
  // prefix holds at least the marker.
  std::vector<std::string> replaced(lines.size());
  bool changed = false;
  bool in_references = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (is_references_heading(line)) {
      in_references = true;
      continue;
    }
    if (!in_references) continue;
    const auto entry = list_entry(line);
    if (!entry) {
      // A blank line keeps the list open; other prose ends it.
      in_references = core::utf8::trim(line).empty();
      continue;
    }
    const auto* source = match(fold(entry->body), known);
    // An entry that is already exact does not count as a change, so a correct list returns
    // nothing.
    if (!source || core::utf8::trim(entry->body) == source->reference) continue;
    replaced[i] = std::string(entry->prefix) + source->reference;
    changed = true;
  }
  if (!changed) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(replaced[i].empty() ? lines[i] : std::string_view(replaced[i]));
  }
  return out;
}

}  // namespace veltrani::agents::citations
