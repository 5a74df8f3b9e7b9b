/*
 * Turns names and paths that come from outside into ones the store can use, and derives comparison
 * keys and content types from text. sanitize_name repairs whatever it gets and always returns a
 * name, while the path and content type functions refuse bad input with an empty optional.
 * upload_relative builds on both: it checks the whole path first, then cleans each piece. The
 * length limits count Unicode scalar values and bytes separately, and cuts fall between
 * characters.
 */
#include "store/attachstore/names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/utf8.h"

namespace veltrani::store::attachstore {
namespace {

namespace utf8 = core::utf8;

constexpr std::size_t kMaxNameChars = 150;
// Linux refuses names over 255 bytes; 150 CJK characters are 450.
constexpr std::size_t kMaxNameBytes = 240;
// A longer tail after the last dot is treated as part of the name and may be cut.
constexpr std::size_t kMaxExtensionChars = 10;

bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
  }
}

// The byte length of the first `chars` scalar values of valid UTF-8.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars && pos < s.size(); ++i) utf8::decode_next(s, pos);
  return pos;
}

// The longest prefix of at most `bytes` bytes that ends on a scalar boundary.
std::string_view cut_bytes(std::string_view s, std::size_t bytes) {
  // Stepping back to a boundary keeps a multi-byte character from being split, so the result can
  // be a few bytes short of the limit.
  if (s.size() <= bytes) return s;
  while (bytes > 0 && !utf8::is_char_boundary(s, bytes)) --bytes;
  return s.substr(0, bytes);
}

// Shortens `name` (valid UTF-8) by a measure, keeping a short extension:
// `keep_stem(stem, ext)` gives how much of the stem stays, `cut(text)` the
// fallback without one.
template <typename KeepStem, typename Cut>
std::string shorten(const std::string& name, KeepStem keep_stem, Cut cut) {
  auto dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string_view stem = std::string_view(name).substr(0, dot);
    std::string_view ext = std::string_view(name).substr(dot + 1);
    // The cap also keeps the callers' subtractions from wrapping: ten scalars are at most 40
    // bytes, leaving the stem at least 139 characters or 199 bytes.
    if (utf8::scalar_count(ext) <= kMaxExtensionChars) {
      std::string out(keep_stem(stem, ext));
      out += '.';
      out += ext;
      return out;
    }
  }
  return std::string(cut(std::string_view(name)));
}

// Upper-case letters are absent because the caller lower-cases first.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

}  // namespace

// Order matters: invalid UTF-8 is replaced first because the later steps decode, and the limits
// come last because they need the final text.
std::string sanitize_name(std::string_view raw) {
  const std::string text = utf8::lossy(raw);
  std::string_view last = text;
  // Both separators count, whatever system the name came from: "C:\docs\a.txt" becomes "a.txt".
  if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);

  std::string replaced;
  replaced.reserve(last.size());
  for (std::size_t pos = 0; pos < last.size();) {
    std::size_t at = pos;
    auto c = utf8::decode_next(last, pos);
    if (c && is_replaced(*c)) {
      replaced += '_';
    } else {
      replaced.append(last.substr(at, pos - at));
    }
  }

  // Control characters are already "_" by now, so a leading tab stays as "_" and is not trimmed.
  // "a.txt. " becomes "a.txt", and "..." becomes empty and then "file".
  std::string_view trimmed = utf8::trim(replaced);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string name = trimmed.empty() ? std::string("file") : std::string(trimmed);

  // A 200-character stem with ".pdf" keeps 150 - 1 - 3 = 146 characters of the stem.
  if (utf8::scalar_count(name) > kMaxNameChars) {
    name = shorten(
        name,
        [](std::string_view stem, std::string_view ext) {
          return stem.substr(0, prefix_bytes(stem, kMaxNameChars - 1 - utf8::scalar_count(ext)));
        },
        [](std::string_view s) { return s.substr(0, prefix_bytes(s, kMaxNameChars)); });
  }
  // Still needed after the character limit: 100 three-byte characters and ".pdf" are 304 bytes.
  // The stem may have 240 - 1 - 3 = 236, which falls inside a character, so it stops at 234 and
  // the name has 238 bytes.
  if (name.size() > kMaxNameBytes) {
    name = shorten(
        name,
        [](std::string_view stem, std::string_view ext) { return cut_bytes(stem, kMaxNameBytes - 1 - ext.size()); },
        [](std::string_view s) { return cut_bytes(s, kMaxNameBytes); });
  }
  return name;
}

// Checks the text without touching the disk. "a/./b//c" gives "a/b/c", but ".." is refused
// wherever it stands, even in "a/../b", which would stay inside.
std::optional<std::filesystem::path> safe_relative(std::string_view text) {
  if (text.empty() || text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.front() == '/') return std::nullopt;
  std::filesystem::path out;
  bool first = true;
  // `pos` passes the end after the last part, which ends the loop; "a/" takes one more turn with
  // an empty part.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = std::min(text.find('/', pos), text.size());
    std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    // A leading "." is a component of its own; later ones are dropped.
    if (part == "." && first) return std::nullopt;
    first = false;
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Stricter than safe_relative, which tolerates empty and "." parts: here each piece must be a real
// name, and there must be at least two, a folder and something in it. "a/b.txt" gives {"a",
// "b.txt"}; "b.txt" alone gives none.
std::optional<std::vector<std::string>> upload_relative(std::string_view path) {
  if (path.size() > kMaxMemberPathBytes) return std::nullopt;
  if (!path.empty() && path.front() == '/') return std::nullopt;
  if (path.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view piece = path.substr(pos, end - pos);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    pieces.push_back(piece);
    // Stops at the end and not past it, so a trailing "/" yields an empty last piece and is
    // refused.
    if (end == path.size()) break;
    pos = end + 1;
  }
  // Called for its verdict alone; it adds the refusal of backslashes and NULs, before
  // sanitize_name could hide them.
  if (!safe_relative(path)) return std::nullopt;
  if (pieces.size() < 2) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(pieces.size());
  // Cleaning may lengthen a piece (an invalid byte becomes three).
  std::size_t joined = pieces.size() - 1;
  for (auto piece : pieces) {
    // Different pieces can come out equal: "a?" and "a*" both become "a_".
    out.push_back(sanitize_name(piece));
    joined += out.back().size();
  }
  if (joined > kMaxMemberPathBytes) return std::nullopt;
  return out;
}

// A key for comparing names, not for opening files: invalid bytes are replaced, so two different
// names can share one.
std::string lower_key(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string lossy = utf8::lossy(name);
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(lossy.data(), static_cast<int32_t>(lossy.size())));
  // The root locale keeps the key the same on every machine; under Turkish rules "I" would not
  // become "i".
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Matches the exact spelling and case of a single name, not a path.
bool is_junk_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kJunk{".git",      ".svn",        ".hg",
                                                         ".venv",     "node_modules", "__pycache__",
                                                         ".DS_Store", "Thumbs.db",    "desktop.ini"};
  return std::find(kJunk.begin(), kJunk.end(), name) != kJunk.end();
}

// " Text/HTML; charset=utf-8" becomes "text/html"; parameters are dropped unchecked.
std::optional<std::string> normalize_content_type(std::string_view declared) {
  std::string_view essence = declared.substr(0, declared.find(';'));
  std::string text(utf8::trim(essence));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // "/" is no token character, so a second slash as in "a/b/c" is refused, as is an empty side.
  if (!is_token(std::string_view(text).substr(0, slash)) || !is_token(std::string_view(text).substr(slash + 1))) {
    return std::nullopt;
  }
  return text;
}

}  // namespace veltrani::store::attachstore
