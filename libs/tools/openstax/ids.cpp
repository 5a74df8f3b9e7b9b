/*
 * Checks and splits the names that identify textbooks and modules, and turns a name into a title.
 * parse_book_ref relies on is_valid_book_id and is_valid_slug for its two parts; book_title checks
 * nothing and accepts any text. Repository names and module numbers are judged byte by byte as
 * ASCII, slugs by decoded character.
 */
#include "tools/openstax/ids.h"

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::openstax {

bool is_valid_book_id(std::string_view name) {
  if (name.size() <= kRepoPrefix.size() || !name.starts_with(kRepoPrefix)) return false;
  for (char c : name.substr(kRepoPrefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.front() == '-') return false;
  std::size_t pos = 0;
  while (pos < slug.size()) {
    auto c = core::utf8::decode_next(slug, pos);
    if (!c) return false;
    if (*c == U'-') continue;
    // Upper case is tested apart because it is alphanumeric as well; scripts without case pass.
    if (!unicode::is_alphanumeric(*c) || unicode::is_uppercase(*c)) return false;
  }
  return true;
}

std::optional<BookRef> parse_book_ref(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (!is_valid_book_id(text)) return std::nullopt;
    return BookRef{text, std::nullopt};
  }
  const auto repository = text.substr(0, slash);
  // A second slash stays in the slug and makes is_valid_slug refuse it, as in
  // "osbooks-bundle/a/b".
  const auto slug = text.substr(slash + 1);
  if (!is_valid_book_id(repository) || !is_valid_slug(slug)) return std::nullopt;
  return BookRef{repository, slug};
}

bool is_module_id(std::string_view text) {
  if (text.size() < 2 || text.front() != 'm') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string book_title(std::string_view id) {
  // The slash is handled before the prefix, so the bundle's name goes and the slug is left:
  // "osbooks-bundle/college-physics" leaves "college-physics".
  if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  if (id.starts_with(kRepoPrefix)) id.remove_prefix(kRepoPrefix.size());
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto dash = id.find('-', start);
    const auto piece = id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // Each dash gives one space even beside an empty piece: "a--b" becomes "A  B", and "physics-"
    // ends in a space.
    if (start > 0) out.push_back(' ');
    if (!piece.empty()) {
      const auto first = unicode::first_char(piece);
      out += unicode::to_upper(piece.substr(0, first.bytes));
      out += piece.substr(first.bytes);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

}  // namespace veltrani::tools::openstax
