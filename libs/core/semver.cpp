/*
 * Turns version text into a Version, writes it back and ranks two of them. parse walks the text
 * once with a single position that number and identifiers move forward, and the first error ends
 * it with a message and no Version. Identifiers stay as strings, so to_string gives back the text
 * that was parsed, and compare_identifiers decides at comparison time which of them are numbers.
 */
#include "core/semver.h"

#include <fmt/format.h>

namespace veltrani::core::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string describe(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "end of input";
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x7f) return fmt::format("character '{}'", text[pos]);
  return fmt::format("byte 0x{:02x}", c);
}

std::expected<std::uint64_t, std::string> number(std::string_view text, std::size_t& pos, const char* what) {
  std::size_t start = pos;
  std::uint64_t n = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, since the product could wrap. With n = 1844674407370955161, a next
    // digit 5 passes (the limit is that same number) and gives UINT64_MAX, while 6 lowers the
    // limit by one and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::unexpected(fmt::format("value of {} exceeds u64::MAX", what));
    n = n * 10 + digit;
    ++pos;
  }
  if (pos == start) return std::unexpected(fmt::format("unexpected {} while parsing {}", describe(text, pos), what));
  if (text[start] == '0' && pos - start > 1) return std::unexpected(fmt::format("invalid leading zero in {}", what));
  return n;
}

// Dot-separated identifiers up to `stop` (or the end).
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, std::size_t& pos, char stop,
                                                                 bool numbers_checked, const char* what) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    std::string_view ident = text.substr(start, pos - start);
    if (ident.empty()) {
      // An empty segment at a dot, at `stop` or at the end, as in "a..b", gets the message below;
      // a foreign character such as '_' is named instead.
      if (pos < text.size() && text[pos] != '.' && text[pos] != stop) {
        return std::unexpected(fmt::format("unexpected {} in {}", describe(text, pos), what));
      }
      return std::unexpected(fmt::format("empty identifier segment in {}", what));
    }
    // Off for build metadata, where 001 is legal. An identifier with a letter or hyphen, such as
    // 0a, is no number and may start with 0.
    if (numbers_checked && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
      return std::unexpected(fmt::format("invalid leading zero in {}", what));
    }
    out.emplace_back(ident);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    // `stop` is left unread at pos, because parse looks for the '+' there itself.
    if (pos == text.size() || text[pos] == stop) return out;
    return std::unexpected(fmt::format("unexpected {} in {}", describe(text, pos), what));
  }
}

// Identifiers one by one: numbers numerically and before words, words by
// their bytes; a shorter list that is a prefix of the other comes first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    // parse lets no pre-release number start with a spare 0, so there more digits means a larger
    // value: 2 comes before 11. Nothing is converted, so numbers too long for 64 bits still
    // compare.
    if (an && a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
    if (auto c = a[i].compare(b[i]); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + joined(pre);
  if (!build.empty()) out += "+" + joined(build);
  return out;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(pre, o.pre); c != 0) return c;
  // Opposite in sign to the pre-release rule: 1.0.0 comes before 1.0.0+2. Going on to the build
  // part keeps this order in step with the defaulted ==, so only equal versions compare as equal.
  if (build.empty() != o.build.empty()) return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(build, o.build);
}

std::expected<Version, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  std::size_t pos = 0;
  const char* names[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(text, pos, names[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::unexpected(fmt::format("unexpected {} after {}", describe(text, pos), names[i]));
      }
      ++pos;
    }
  }
  // Tried only right after patch: a '-' behind the '+' is an ordinary identifier character, so
  // 1.0.0+a-b has build a-b and no pre-release.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = identifiers(text, pos, '+', true, "pre-release identifier");
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // With '\0' as `stop` the list runs to the end; a NUL byte inside the text also stops it and
    // is then refused by the final length check.
    auto build = identifiers(text, pos, '\0', false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (pos != text.size()) {
    return std::unexpected(fmt::format("unexpected {} after {}", describe(text, pos),
                                       v.build.empty() ? (v.pre.empty() ? "patch version number" : "pre-release identifier")
                                                       : "build metadata"));
  }
  return v;
}

}  // namespace veltrani::core::semver
