/*
 * Reads a person's name from display text or JSON and prints it for citations. from_display
 * collapses white space, splits at commas, sets degree words and suffixes aside, then decides by
 * the number of parts left whether the family name comes last or first. The printed forms reach
 * the given name through usable_given, because from_json stores a blank one as delivered where
 * create would drop it. The APA forms go through initials, which collects the output of
 * word_initials.
 */
#include "tools/citation/names.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::citation {
namespace {

using core::Json;

// Entries are lower case because is_degree lowers the word first. The match is exact, so dotted
// and undotted spellings each need their own entry.
constexpr std::array<std::string_view, 19> kDegrees = {
    "dr", "dr.", "prof", "prof.", "phd", "ph.d", "ph.d.", "md", "m.d.", "edd",
    "ed.d.", "jd", "j.d.", "mba", "dphil", "msc", "ma", "ms", "mfa"};
constexpr std::array<std::string_view, 7> kSuffixes = {"jr", "jr.", "sr", "sr.", "ii", "iii", "iv"};
// Compared case-sensitively: "Van" at the start of a name is a given name.
constexpr std::array<std::string_view, 21> kParticles = {
    "y", "de", "da", "di", "du", "la", "le", "al", "el", "van", "von",
    "der", "den", "del", "dos", "das", "ter", "ten", "bin", "ibn", "della"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Changes A to Z only; the bytes of non-ASCII UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_degree(std::string_view word) { return contains(kDegrees, ascii_lower(word)); }
bool is_suffix(std::string_view word) { return contains(kSuffixes, ascii_lower(word)); }

// Joins the half-open range [from, to). Equal bounds give an empty string, and to must not exceed
// words.size().
std::string join_words(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

std::vector<std::string_view> words_without_degrees(std::string_view part) {
  auto words = unicode::split_white_space(part);
  std::erase_if(words, is_degree);
  return words;
}

// Empty pieces are kept: "a,,b" gives three pieces and empty text gives one, so callers must cope
// with blanks.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The given name when it counts: trimmed and not blank.
std::optional<std::string_view> usable_given(const std::optional<std::string>& given) {
  // The returned view points into the caller's string, which must outlive it.
  if (!given) return std::nullopt;
  auto trimmed = core::utf8::trim(*given);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Tests the letters only, not whether they form a valid numeral. An empty suffix does not count as
// Roman.
bool is_roman(std::string_view suffix) {
  return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return c == 'I' || c == 'V' || c == 'X' || c == 'i' || c == 'v' || c == 'x';
  });
}

// One whitespace-free word as initials: "J.R.R." -> "J. R. R.",
// "Marie-Claire" -> "M.-C.", "3rd" -> "R.".
void word_initials(std::string_view word, std::vector<std::string>& out) {
  // The final dot of "J.R.R." leaves an empty piece; it is erased so that the one-character test
  // below sees just "J", "R" and "R".
  auto pieces = split_on(word, '.');
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  // Two pieces are the minimum: "J." leaves one and takes the hyphen path, which also gives "J.".
  const bool run_together =
      pieces.size() >= 2 && std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) {
        return unicode::first_char(p).bytes == p.size();
      });
  if (run_together) {
    for (auto piece : pieces) out.push_back(unicode::to_upper(piece) + ".");
    return;
  }
  std::string joined;
  bool any = false;
  // A hyphen part gives its first letter at most. "3rd" skips the digit and gives "R.", while the
  // empty part after "Jean-" adds nothing, not even a hyphen.
  for (auto part : split_on(word, '-')) {
    std::size_t pos = 0;
    while (pos < part.size()) {
      const std::size_t at = pos;
      auto c = core::utf8::decode_next(part, pos);
      if (c && unicode::is_alphabetic(*c)) {
        if (any) joined.push_back('-');
        // decode_next has moved pos past the character, so the range from at to pos holds all of
        // its bytes.
        joined += unicode::to_upper(part.substr(at, pos - at));
        joined.push_back('.');
        any = true;
        break;
      }
    }
  }
  if (any) out.push_back(std::move(joined));
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key) {
  return core::json::opt_string(object, key);
}

}  // namespace

Name Name::create(std::string_view family, std::string_view given) {
  Name name;
  name.family = std::string(core::utf8::trim(family));
  auto g = core::utf8::trim(given);
  if (!g.empty()) name.given = std::string(g);
  return name;
}

std::optional<Name> Name::from_display(std::string_view display) {
  // parts will hold views into this string, so it must stay alive and unchanged until family and
  // given are built.
  const std::string collapsed = unicode::collapse_white_space(display);
  std::vector<std::string_view> parts;
  std::optional<std::string> suffix;
  for (auto raw : split_on(collapsed, ',')) {
    auto part = core::utf8::trim(raw);
    if (part.empty() || is_degree(part)) continue;
    if (is_suffix(part)) {
      // The last suffix part wins. It stays out of parts, so "Marsh, Jr." is still handled as a
      // single part.
      suffix = std::string(part);
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;

  std::string family;
  std::string given;
  // One part is read as given names first; with more, the first is the family name, the second the
  // given name, and the rest are ignored.
  if (parts.size() == 1) {
    auto words = words_without_degrees(parts[0]);
    if (words.empty()) return std::nullopt;
    // Two words are always given + family: "Marsh Jr." is not a suffix.
    if (words.size() >= 3 && is_suffix(words.back())) {
      suffix = std::string(words.back());
      words.pop_back();
    }
    if (words.size() == 1) {
      family = std::string(words[0]);
    } else {
      // Walks left from the last word over particles and stops at 1, so the first word stays a
      // given name. In "Anna Marie van der Kolk" start goes 4, 3, 2 and halts at "Marie", giving
      // "van der Kolk" and "Anna Marie".
      std::size_t start = words.size() - 1;
      while (start > 1 && contains(kParticles, words[start - 1])) --start;
      family = join_words(words, start, words.size());
      given = join_words(words, 0, start);
    }
  } else {
    auto family_words = words_without_degrees(parts[0]);
    family = join_words(family_words, 0, family_words.size());
    // A part such as "Dr. PhD" is no degree as a whole, but loses all its words here and leaves no
    // family name.
    if (family.empty()) return std::nullopt;
    auto given_words = words_without_degrees(parts[1]);
    given = join_words(given_words, 0, given_words.size());
  }
  // create turns an empty given name into an absent one. It takes no suffix, so that is set
  // afterwards.
  Name name = Name::create(family, given);
  name.suffix = std::move(suffix);
  return name;
}

std::optional<std::string> Name::initials() const {
  auto g = usable_given(given);
  if (!g) return std::nullopt;
  std::vector<std::string> initials;
  for (auto word : unicode::split_white_space(*g)) word_initials(word, initials);
  if (initials.empty()) return std::nullopt;
  return join_words(std::vector<std::string_view>(initials.begin(), initials.end()), 0, initials.size());
}

std::string Name::inverted() const {
  std::string out = family;
  if (auto g = usable_given(given)) {
    out += ", ";
    out += *g;
  }
  if (suffix) {
    out += ", ";
    out += *suffix;
  }
  return out;
}

std::string Name::direct_with(bool comma_before_suffix) const {
  std::string out;
  if (auto g = usable_given(given)) {
    out += *g;
    out.push_back(' ');
  }
  out += family;
  if (suffix) {
    out += comma_before_suffix ? ", " : " ";
    out += *suffix;
  }
  return out;
}

std::string Name::direct() const { return direct_with(!(suffix && is_roman(*suffix))); }

std::string Name::chicago_direct() const { return direct_with(false); }

std::string Name::apa_inverted() const {
  std::string out = family;
  if (auto i = initials()) {
    out += ", ";
    out += *i;
  }
  if (suffix) {
    out += ", ";
    out += *suffix;
  }
  return out;
}

std::string Name::apa_direct() const {
  std::string out;
  if (auto i = initials()) {
    out += *i;
    out.push_back(' ');
  }
  out += family;
  return out;
}

Json Name::to_json() const {
  Json out = Json::object();
  out["family"] = family;
  if (given) out["given"] = *given;
  if (suffix) out["suffix"] = *suffix;
  return out;
}

std::expected<Name, std::string> Name::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "struct Name"));
  Name name;
  auto family = core::json::member(value, "family");
  if (!family) return std::unexpected(std::move(family.error()));
  // The pointer is null only for a missing key. An explicit null goes on to as_string and fails.
  if (*family) {
    auto text = core::json::as_string(**family);
    if (!text) return std::unexpected(std::move(text.error()));
    name.family = std::move(*text);
  }
  auto given = optional_text(value, "given");
  if (!given) return std::unexpected(std::move(given.error()));
  name.given = std::move(*given);
  auto suffix = optional_text(value, "suffix");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  name.suffix = std::move(*suffix);
  return name;
}

// Each separator is written before its name, so the conjunction lands just ahead of the last one.
// With three names, the second gets ", " and the third ", and ". An empty list skips the loop and
// returns "".
std::string join_and(const std::vector<std::string>& names, std::string_view conjunction) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (n == 2) {
        out.push_back(' ');
      } else {
        out += ", ";
      }
      if (i == n - 1) {
        out += conjunction;
        out.push_back(' ');
      }
    }
    out += names[i];
  }
  return out;
}

}  // namespace veltrani::tools::citation
