/*
 * Recognises numeric page ranges and prints them with an en dash, shortening the last number where
 * the style asks for it. numeric_range does the parsing for both printing functions, and whatever
 * it rejects is returned unchanged. style_pages then counts the leading digits that both ends
 * share and hands that count to the MLA or Chicago rule.
 */
#include "tools/citation/pages.h"

#include <charconv>
#include <cstdint>

#include "core/utf8.h"

namespace veltrani::tools::citation {
namespace {

constexpr std::string_view kEnDash = "\u2013";

// Byte offset and byte length; the length lets the caller step over a one-byte hyphen or a
// three-byte dash alike.
struct Dash {
  std::size_t at;
  std::size_t size;
};

// The first hyphen-minus, en dash or em dash.
std::optional<Dash> find_dash(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') return Dash{i, 1};
    const auto rest = text.substr(i);
    if (rest.starts_with("\u2013") || rest.starts_with("\u2014")) return Dash{i, 3};
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives none when the number does not fit in 64 bits, so a huge page number leaves the text as
// written.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Only the last digit differs: its last two digits; else from the first
// difference on ("1496-1500" -> "500").
std::string mla_last(const std::string& last, std::size_t shared) {
  // Needs at least two digits in last; style_pages calls it only from 100 up.
  if (shared + 1 >= last.size()) return last.substr(last.size() - 2);
  return last.substr(shared);
}

std::string chicago_last(const std::string& last, std::size_t shared, std::uint64_t first_value) {
  // The rule depends on the first page's last two digits: 100–104 keeps "104", 321–328 takes the
  // MLA form "28", and 101–108 prints "8".
  const auto hundreds_rest = first_value % 100;
  if (hundreds_rest == 0) return last;
  if (hundreds_rest >= 10) return mla_last(last, shared);
  std::string tail = last.substr(shared);
  const auto nonzero = tail.find_first_not_of('0');
  if (nonzero == std::string::npos) return last;
  return tail.substr(nonzero);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> numeric_range(std::string_view text) {
  auto dash = find_dash(text);
  if (!dash) return std::nullopt;
  const auto first = core::utf8::trim(text.substr(0, dash->at));
  const auto last_written = core::utf8::trim(text.substr(dash->at + dash->size));
  if (!all_digits(first) || !all_digits(last_written) || first.front() == '0') return std::nullopt;
  std::string last(last_written);
  // "1234-56" borrows the first 4 - 2 = 2 digits, "12", and becomes 1256.
  if (last.size() < first.size()) last = std::string(first.substr(0, first.size() - last.size())) + last;
  auto first_value = to_u64(first);
  auto last_value = to_u64(last);
  // Compared after completion: "125-3" becomes 125 and 123, so it is refused.
  if (!first_value || !last_value || *first_value >= *last_value) return std::nullopt;
  return std::pair{std::string(first), std::move(last)};
}

std::string full_range(std::string_view text) {
  auto range = numeric_range(text);
  if (!range) return std::string(text);
  return range->first + std::string(kEnDash) + range->second;
}

std::string style_pages(std::string_view text, CitationStyle style) {
  auto range = numeric_range(text);
  if (!range) return std::string(text);
  const auto& [first, last] = *range;
  // Dereferenced unchecked because numeric_range has already converted the same digits.
  const std::uint64_t first_value = *to_u64(first);
  std::string shown = last;
  // With unequal lengths, as in 998–1002, shared leading digits mean nothing, so the last number
  // stays whole.
  if (style != CitationStyle::Apa && first_value >= 100 && first.size() == last.size()) {
    std::size_t shared = 0;
    while (shared < first.size() && first[shared] == last[shared]) ++shared;
    shown = style == CitationStyle::Mla ? mla_last(last, shared) : chicago_last(last, shared, first_value);
  }
  return first + std::string(kEnDash) + shown;
}

}  // namespace veltrani::tools::citation
