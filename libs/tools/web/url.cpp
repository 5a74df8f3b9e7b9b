/*
 * Parses a URL, alone or against a base, into encoded parts and builds a normalised href from
 * them. Url::parse cleans the text, cuts off the scheme and hands file URLs to parse_file; for the
 * others it reads the authority, then the query and fragment, then the path. parse_host settles
 * whether a host is IPv6, IPv4, a domain or opaque text, and paths pass through a list of segments
 * where ".." and "." are applied. href_ repeats what the parts say, so successful parses and the
 * setters end with rebuild. The form functions code query pairs independently of Url.
 */
#include "tools/web/url.h"

#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.h"

namespace veltrani::tools {
namespace {

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// parse_authority leaves port_ unset when the written port equals this one, and port_or_default
// fills it back in. A scheme without an entry keeps whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets, as browsers apply them to each part.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are escaped whatever the set, which also keeps NUL away from
// strchr, where it would match the terminator. '%' is in none of the sets, so escapes already in
// the input stay as they are: "%20" doesn't become "%2520".
bool needs_encoding(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](const char* chars) { return std::strchr(chars, c) != nullptr; };
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return in(" \"<>`");
    case Set::Query: return in(" \"#<>");
    case Set::SpecialQuery: return in(" \"#<>'");
    case Set::Path: return in(" \"#<>?^`{}");
    case Set::Userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void encode_into(std::string& out, std::string_view s, Set set) {
  for (unsigned char c : s) {
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. The bound still admits an
    // escape at the very end: in "%41", i + 2 is 2 and the size is 3.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv4 ----------------------------------------------------------------

// One part of a numeric host: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is refused, while a bare prefix counts as zero: "0x" is cut to nothing and
  // returns 0 below. A lone "0" is too short for the octal branch and is read as decimal.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // With the cap near 2^40, the next value * 16 + d stays far below 2^64, so a long run of
    // digits can't wrap round to a small number that would pass.
    value = value * radix + d;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already too large
  }
  return value;
}

// The result has at least one part, since "" gives one empty part, so callers may use back()
// unchecked. The views point into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Whether a domain must be read as an IPv4 literal: its last label is a
// number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

// None means the host is invalid, not that it is a name: parse_host calls this once ends_in_number
// holds and turns none into an error.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the others leave. "127.1" has two numbers, so the limit is
  // 2^24 and the value is 1 + (127 << 24), which is 127.0.0.1. With four numbers the limit is 256.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(value);
}

// ---- IPv6 ----------------------------------------------------------------

std::optional<Ipv6Bytes> parse_ipv6(std::string_view s) {
  // index is the next group to fill; compress is the index just after the "::", or -1 while none
  // has been seen. The "::" takes up one index itself, and the gap is widened at the end, once the
  // number of groups is known.
  std::array<std::uint16_t, 8> groups{};
  int index = 0;
  int compress = -1;
  std::size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i += 2;
    compress = ++index;
  }
  while (i < s.size()) {
    if (index == 8) return std::nullopt;
    // The colon that ends a group is consumed further down, so one found here makes a "::". A
    // second "::" would leave the length of each gap undecided.
    if (s[i] == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && i < s.size() && is_hex(s[i])) {
      value = value * 16 + hex_value(s[i]);
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      // The digits before the dot were read as hex, so step back and read them again as a decimal
      // octet. Four octets fill two groups, hence index can be 6 at most.
      if (length == 0) return std::nullopt;
      i -= length;
      if (index > 6) return std::nullopt;
      int seen = 0;
      while (i < s.size()) {
        int octet = -1;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          int d = s[i] - '0';
          if (octet == -1) {
            octet = d;
          } else if (octet == 0) {
            return std::nullopt;
          } else {
            octet = octet * 10 + d;
          }
          if (octet > 255) return std::nullopt;
          ++i;
        }
        groups[index] = static_cast<std::uint16_t>(groups[index] * 0x100 + octet);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    groups[index] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress != -1) {
    // Moves the groups read after the "::" to the end, leaving zeros in their place. For "::1",
    // compress is 1 and index 2, so a single swap exchanges groups[7] with groups[1] and the 1
    // lands last.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(groups[index], groups[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  Ipv6Bytes out;
  for (int k = 0; k < 8; ++k) {
    out.bytes[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out.bytes[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
  }
  return out;
}

// ---- hosts ---------------------------------------------------------------

struct ParsedHost {
  // v4 and v6 carry an address only when kind says so. text is what goes into the href, including
  // the brackets of an IPv6 host.
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t v4 = 0;
  Ipv6Bytes v6;
};

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// Whether some label of an ASCII domain in lower case is Punycode.
bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.starts_with("xn--")) return true;
  }
  return false;
}

// Plain ASCII names are put in lower case and skip ICU; names with other characters or an "xn--"
// label are mapped and validated by it.
std::expected<std::string, std::string> domain_to_ascii(std::string domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::transform(domain.begin(), domain.end(), domain.begin(), lower);
    // Punycode labels still go through the checks below.
    if (!has_ace_label(domain)) return domain;
  }
#if U_ICU_VERSION_MAJOR_NUM < 74
  // Before Unicode 15.1 the mapping table sent capital sharp s to "ss";
  // browsers map it to the small sharp s, which keeps its own label.
  for (std::size_t at; (at = domain.find("\xE1\xBA\x9E")) != std::string::npos;) domain.replace(at, 3, "\xC3\x9F");
#endif
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return Fail("invalid international domain name");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphen placement and label-length rules are not enforced by browsers.
  std::uint32_t errors = info.errors & ~(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                         UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_EMPTY_LABEL);
  // ICU reports a bad name in info.errors and keeps status for failures of the call, such as a
  // result too long for the buffer, so both are tested.
  if (U_FAILURE(status) || errors != 0 || n <= 0) return Fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool special) {
  ParsedHost h;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Fail("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return Fail("invalid IPv6 address");
    h.kind = HostKind::Ipv6;
    h.v6 = *v6;
    h.text = "[" + format_ipv6(*v6, false) + "]";
    return h;
  }
  if (!special) {
    for (unsigned char c : input) {
      if (c != '%' && forbidden_domain_char(c) && c > 0x20) return Fail("invalid domain character");
      if (c <= 0x20 && c != 0) return Fail("invalid domain character");
    }
    h.kind = input.empty() ? HostKind::None : HostKind::Opaque;
    encode_into(h.text, input, Set::C0);
    return h;
  }
  // Escapes are decoded first, so "a%2Fb" becomes "a/b" and is refused below. That check has to
  // follow domain_to_ascii because the mapping can produce delimiters of its own, for instance "/"
  // from a full-width slash.
  std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return Fail("empty host");
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return Fail("invalid domain character");
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return Fail("invalid IPv4 address");
    h.kind = HostKind::Ipv4;
    h.v4 = *v4;
    h.text = format_ipv4(*v4);
    return h;
  }
  h.kind = HostKind::Domain;
  h.text = std::move(*ascii);
  return h;
}

// ---- paths ---------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), lower);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Appends the segments of `text` (which does not start with a slash) to
// `segments`, applying dot segments as browsers do.
void push_path(std::vector<std::string>& segments, std::string_view text, bool special) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && !(special && text[end] == '\\')) ++end;
    std::string_view seg = text.substr(start, end - start);
    bool at_end = end >= text.size();
    // A dot segment at the end leaves an empty segment, which join_path turns into a closing
    // slash: "a/b/.." becomes {"a", ""} and then "/a/". A ".." with nothing left to drop is
    // ignored.
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, Set::Path);
      segments.push_back(std::move(enc));
    }
    if (at_end) break;
    start = end + 1;
  }
}

std::vector<std::string> split_path(std::string_view path) {
  // `path` is a serialised path: "/a/b".
  std::vector<std::string> segs;
  // An empty path has no segments while "/" has one empty segment, so join_path restores either
  // one exactly.
  if (path.empty()) return segs;
  std::size_t start = 1;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      break;
    }
    segs.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

std::string join_path(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  return out;
}

// ---- file paths ----------------------------------------------------------

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Drops the last segment, except a drive letter standing alone: ".." never
// climbs above "C:".
void shorten_file_path(std::vector<std::string>& segments) {
  if (segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
  if (!segments.empty()) segments.pop_back();
}

// Appends the segments of a file path up to its "?" or "#", and returns
// where that tail starts. A drive letter opening the path is written "C:".
std::size_t push_file_path(std::vector<std::string>& segments, std::string_view s) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
    std::string segment;
    encode_into(segment, s.substr(start, end - start), Set::Path);
    const bool slash = end < s.size() && (s[end] == '/' || s[end] == '\\');
    if (is_double_dot(segment)) {
      shorten_file_path(segments);
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash) segments.emplace_back();
    } else {
      // A drive counts only with no segment before it: "C|/a" gives "C:" and "a", while a "C|"
      // further on keeps its bar.
      if (segments.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
      segments.push_back(std::move(segment));
    }
    // The offset is relative to `s`; parse_file adds its own position to find the tail.
    if (!slash) return end;
    start = end + 1;
  }
}

// Reads "?query#fragment" (either part optional) as a special scheme does.
void split_query_and_fragment(std::string_view s, std::optional<std::string>& query,
                              std::optional<std::string>& fragment) {
  // An absent part leaves its argument untouched, which lets parse_file keep a query copied from
  // the base. A bare "?" sets an empty query, which isn't the same as none.
  auto hash = s.find('#');
  if (hash != std::string_view::npos) {
    fragment.emplace();
    encode_into(*fragment, s.substr(hash + 1), Set::Fragment);
    s = s.substr(0, hash);
  }
  if (!s.empty() && s[0] == '?') {
    query.emplace();
    encode_into(*query, s.substr(1), Set::SpecialQuery);
  }
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks
// anywhere are dropped, as browsers do with pasted addresses.
std::string clean_input(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// `base` may be null, and then input without a scheme fails. `rest` and the views cut from it
// point into `input`, so that string has to stay unchanged while they are in use.
std::expected<Url, std::string> Url::parse(std::string_view raw, const Url* base) {
  if (raw.size() > 0xFFFFFFFFull) return Fail("URLs more than 4 GB are not supported");
  std::string input = clean_input(raw);
  std::string_view rest = input;

  Url url;
  // Scheme.
  std::optional<std::string> scheme;
  // The scheme is taken only if a ':' follows it; otherwise `rest` stays whole as a relative
  // reference. The rule is purely textual: "localhost:80" has the scheme "localhost" and the
  // opaque path "80".
  if (!rest.empty() && is_alpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                               rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      std::string s(rest.substr(0, i));
      std::transform(s.begin(), s.end(), s.begin(), lower);
      scheme = std::move(s);
      rest.remove_prefix(i + 1);
    }
  }

  if (scheme ? *scheme == "file" : base && base->scheme_ == "file") return parse_file(rest, base);

  auto is_slash = [](char c, bool special) { return c == '/' || (special && c == '\\'); };

  bool relative = false;
  if (!scheme) {
    if (!base) return Fail("relative URL without a base");
    if (base->opaque_path_) {
      if (rest.empty() || rest[0] != '#') return Fail("relative URL with a cannot-be-a-base base");
    }
    url.scheme_ = base->scheme_;
    relative = true;
  } else {
    url.scheme_ = *scheme;
    bool special = is_special(url.scheme_);
    // "http:foo" against an http base is a reference, as browsers read it.
    if (special && base && base->scheme_ == url.scheme_ && !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
      relative = true;
    }
  }
  const bool special = is_special(url.scheme_);

  // Works from the back: once the fragment is gone, the first '?' left must start the query, so
  // "a?b#c?d" has the query "b". Parts not found stay as they were in url.
  auto split_tail = [&](std::string_view s, std::string_view& path_part) {
    // Splits off "?query" and "#fragment" from `s`.
    auto hash = s.find('#');
    if (hash != std::string_view::npos) {
      url.fragment_.emplace();
      encode_into(*url.fragment_, s.substr(hash + 1), Set::Fragment);
      s = s.substr(0, hash);
    }
    auto q = s.find('?');
    if (q != std::string_view::npos) {
      url.query_.emplace();
      encode_into(*url.query_, s.substr(q + 1), special ? Set::SpecialQuery : Set::Query);
      s = s.substr(0, q);
    }
    path_part = s;
  };

  // Takes the authority off the front of `s`, leaving it empty or at the character that ended it.
  // The callers rely on this when they drop one leading slash before push_path.
  auto parse_authority = [&](std::string_view& s) -> std::expected<void, std::string> {
    std::size_t end = 0;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !(special && s[end] == '\\')) {
      ++end;
    }
    std::string_view auth = s.substr(0, end);
    s.remove_prefix(end);
    // The last '@' ends the user info and the first ':' inside it starts the password: "u@v:p:q@h"
    // gives the user "u%40v", the password "p%3Aq" and the host "h".
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      auto colon = info.find(':');
      encode_into(url.username_, info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) encode_into(url.password_, info.substr(colon + 1), Set::Userinfo);
    }
    // The port follows the last colon outside brackets.
    std::string_view host_text = auth;
    std::optional<std::string_view> port_text;
    // Colons inside an IPv6 literal are passed over: "[::1]:8080" splits into "[::1]" and "8080".
    // Stopping at the first colon outside leaves a further one in the port text, where the digit
    // check refuses it.
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      if (auth[i] == ']') in_brackets = false;
      if (auth[i] == ':' && !in_brackets) {
        host_text = auth.substr(0, i);
        port_text = auth.substr(i + 1);
        break;
      }
    }
    if (host_text.empty()) {
      // A special scheme needs a host. Others may go without, but then user info or a port, even
      // an empty one after ':', is an error.
      if (special) return Fail("empty host");
      if (!url.username_.empty() || !url.password_.empty() || port_text) return Fail("empty host");
      url.host_kind_ = HostKind::None;
    } else {
      auto h = parse_host(host_text, special);
      if (!h) return std::unexpected(h.error());
      url.host_kind_ = h->kind;
      url.host_ = std::move(h->text);
      url.ipv4_ = h->v4;
      url.ipv6_ = h->v6;
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t p = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return Fail("invalid port number");
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps p at 655359 or less, so a long port can't overflow.
        if (p > 65535) return Fail("invalid port number");
      }
      // A scheme with no default compares unequal to any port, so its port is kept. 443 is dropped
      // for https and kept for http.
      if (default_port(url.scheme_) != static_cast<std::uint16_t>(p)) url.port_ = static_cast<std::uint16_t>(p);
    }
    return {};
  };

  std::vector<std::string> segments;
  std::string_view path_part;

  if (relative) {
    if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
      // Scheme-relative: a new authority. Network schemes skip any further
      // slashes, as they do after "http:".
      rest.remove_prefix(2);
      if (special) {
        while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
      }
      if (auto a = parse_authority(rest); !a) return std::unexpected(a.error());
      split_tail(rest, path_part);
      if (!path_part.empty()) path_part.remove_prefix(1);
      push_path(segments, path_part, special);
    } else {
      url.username_ = base->username_;
      url.password_ = base->password_;
      url.host_kind_ = base->host_kind_;
      url.host_ = base->host_;
      url.ipv4_ = base->ipv4_;
      url.ipv6_ = base->ipv6_;
      url.port_ = base->port_;
      if (base->opaque_path_) {
        url.path_ = base->path_;
        url.opaque_path_ = true;
        url.query_ = base->query_;
        split_tail(rest, path_part);
        url.rebuild();
        return url;
      }
      // An empty reference gives the base again without its fragment.
      if (rest.empty()) {
        url.path_ = base->path_;
        url.query_ = base->query_;
        url.rebuild();
        return url;
      }
      if (rest[0] == '?' || rest[0] == '#') {
        url.path_ = base->path_;
        if (rest[0] == '#') url.query_ = base->query_;
        split_tail(rest, path_part);
        url.rebuild();
        return url;
      }
      split_tail(rest, path_part);
      if (is_slash(path_part[0], special)) {
        push_path(segments, path_part.substr(1), special);
      } else {
        // The last segment of the base gives way to the reference: "c" against "/a/b" leaves {"a"}
        // and ends as "/a/c".
        segments = split_path(base->path_);
        if (!segments.empty()) segments.pop_back();
        push_path(segments, path_part, special);
      }
    }
  } else if (special) {
    // Network schemes read any run of slashes as the separator, as browsers do.
    while (!rest.empty() && is_slash(rest[0], true)) rest.remove_prefix(1);
    if (auto a = parse_authority(rest); !a) return std::unexpected(a.error());
    split_tail(rest, path_part);
    if (!path_part.empty()) path_part.remove_prefix(1);
    push_path(segments, path_part, true);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    if (auto a = parse_authority(rest); !a) return std::unexpected(a.error());
    split_tail(rest, path_part);
    if (!path_part.empty()) {
      path_part.remove_prefix(1);
      push_path(segments, path_part, false);
    }
  } else if (!rest.empty() && rest[0] == '/') {
    split_tail(rest, path_part);
    push_path(segments, path_part.substr(1), false);
  } else {
    split_tail(rest, path_part);
    // With no slash after the scheme there are no segments to work on, so the text is kept whole,
    // dots included, and only control and non-ASCII bytes are escaped.
    url.opaque_path_ = true;
    encode_into(url.path_, path_part, Set::C0);
    url.rebuild();
    return url;
  }
  url.path_ = join_path(segments);
  url.rebuild();
  return url;
}

std::expected<Url, std::string> Url::parse_file(std::string_view s, const Url* base) {
  if (base && base->scheme_ != "file") base = nullptr;
  Url url;
  url.scheme_ = "file";
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  auto take_base_host = [&] {
    url.host_kind_ = base->host_kind_;
    url.host_ = base->host_;
    url.ipv4_ = base->ipv4_;
    url.ipv6_ = base->ipv6_;
  };

  std::vector<std::string> segments;
  std::size_t i = 0;
  // Two slashes introduce a host, one keeps the base's host with a new path, and none resolves
  // against the base's path as well.
  if (i < s.size() && is_slash(s[i])) {
    ++i;
    if (i < s.size() && is_slash(s[i])) {
      ++i;
      std::size_t end = i;
      while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
      const std::string_view host_text = s.substr(i, end - i);
      // "file://C:/x" names the drive, not a host called "C".
      if (!is_windows_drive_letter(host_text)) {
        if (!host_text.empty()) {
          auto h = parse_host(host_text, true);
          if (!h) return std::unexpected(h.error());
          if (h->text != "localhost") {
            url.host_kind_ = h->kind;
            url.host_ = std::move(h->text);
            url.ipv4_ = h->v4;
            url.ipv6_ = h->v6;
          }
        }
        i = end;
        // push_file_path expects text without its leading slash; leaving it would put an empty
        // segment in front.
        if (i < s.size() && is_slash(s[i])) ++i;
      }
    } else if (base) {
      take_base_host();
      // "/x" against "file:///C:/a" stays on drive C.
      const auto base_path = split_path(base->path_);
      if (!starts_with_windows_drive_letter(s.substr(i)) && !base_path.empty() &&
          is_normalized_windows_drive_letter(base_path[0])) {
        segments.push_back(base_path[0]);
      }
    }
  } else if (base) {
    take_base_host();
    url.path_ = base->path_;
    url.query_ = base->query_;
    if (i == s.size() || s[i] == '?' || s[i] == '#') {
      if (i < s.size() && s[i] == '?') url.query_.reset();
      split_query_and_fragment(s.substr(i), url.query_, url.fragment_);
      url.rebuild();
      return url;
    }
    url.query_.reset();
    if (!starts_with_windows_drive_letter(s.substr(i))) {
      segments = split_path(base->path_);
      shorten_file_path(segments);
    }
  }
  const std::size_t tail = push_file_path(segments, s.substr(i));
  split_query_and_fragment(s.substr(i + tail), url.query_, url.fragment_);
  url.path_ = join_path(segments);
  url.rebuild();
  return url;
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

// The text goes into the href as given, so it must already be encoded: a raw '#' would read as the
// start of a fragment. None removes the query, while an empty string leaves a bare "?".
void Url::set_query(std::optional<std::string> query) {
  query_ = std::move(query);
  rebuild();
}

// Stored without encoding or dot handling. Nothing is put between host and path, so after a host
// it must begin with '/'.
void Url::set_path(std::string path) {
  path_ = std::move(path);
  rebuild();
}

// Has to run after any change to the parts, or href_ goes stale. A file URL gets its "//" even
// without a host.
void Url::rebuild() {
  href_ = scheme_ + ":";
  if (host_kind_ != HostKind::None || (scheme_ == "file" && !opaque_path_)) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // The path "//x" is written as "foo:/.//x"; parsing that drops the "." segment and yields
    // "//x" again.
    href_ += "/.";  // keeps "//" in a host-less path from reading as an authority
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::string format_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string format_ipv6(const Ipv6Bytes& addr, bool mapped_dotted) {
  const auto& b = addr.bytes;
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                b[11] == 0xFF;
  if (mapped && mapped_dotted) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  // Finds the longest run of zero groups, and the strict test below keeps the first on a tie.
  // 1:0:0:2:0:0:0:3 has runs of 2 and 3, so it is written "1:0:0:2::3".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written "0", not "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

namespace form {

// Unlike encode_into, this escapes '%' and '+' as well, so decode gives valid UTF-8 back
// unchanged: "a+b c" becomes "a%2Bb+c".
std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
               c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Pairs keep their order and duplicates. Empty parts are dropped, and only the first '=' splits:
// "a=b=c&&d" gives ("a", "b=c") and ("d", "").
std::vector<std::pair<std::string, std::string>> decode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto dec = [](std::string_view s) {
    std::string plus(s);
    // '+' is replaced before the escapes are decoded, or "%2B" would end up as a space too. The
    // UTF-8 repair comes last because one character can be spread over several escapes.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return core::utf8::lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    std::string_view part = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(dec(part), "");
      } else {
        pairs.emplace_back(dec(part.substr(0, eq)), dec(part.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace form
}  // namespace veltrani::tools
