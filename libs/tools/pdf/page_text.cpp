/*
 * Reads page selections, searches page texts line by line and lays out the results as text. A
 * selection is trimmed, split at commas, clamped to the document and finally sorted. A search
 * compiles its pattern once, splits each page into lines and builds one block per matching line;
 * search_pages only joins those blocks. cap_output counts decoded characters, not bytes, so its
 * cut falls between characters.
 */
#include "tools/pdf/page_text.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace veltrani::tools {
namespace {

bool is_math(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x2200, 0x22FF}, {0x2980, 0x29FF}, {0x2A00, 0x2AFF}, {0x1D400, 0x1D7FF},
      {0x2100, 0x214F}, {0x2190, 0x21FF}, {0x27C0, 0x27EF}, {0x0370, 0x03FF},
  };
  // Both ends of a range are included. The single values in the switch below lie outside all of
  // these ranges.
  for (auto r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  switch (c) {
    case 0x00B1: case 0x00B2: case 0x00B3: case 0x00B9: case 0x00BC: case 0x00BD:
    case 0x00BE: case 0x00D7: case 0x00F7: case 0x2032: case 0x2033: case 0x207F:
      return true;
    default:
      return false;
  }
}

std::string invalid_part(std::string_view part) {
  return fmt::format("invalid page spec part: {}", core::utf8::debug_quoted(part));
}

// An optional "+", then ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The empty check is needed because all_of is true for an empty range, so a lone "+" would
  // otherwise pass. A second sign, as in "++2", fails the digit test.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits are already checked, so what is caught here is overflow: 18446744073709551616 is
  // one too large for 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The lines are views into text, which must outlive them. "a\n" gives one line, not two, while
// "a\n\nb" gives three with an empty one in the middle.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

double math_density(std::string_view text) {
  std::size_t total = 0;
  std::size_t math = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = core::utf8::decode_next(text, pos);
    // Counts each decoding step, including one that yields no character, so such input lowers the
    // share.
    ++total;
    if (c && is_math(*c)) ++math;
  }
  if (total == 0) return 0.0;
  const double share = static_cast<double>(math) / static_cast<double>(total);
  // One symbol among three characters gives 3333.33, rounded to 3333 and returned as 0.3333.
  return std::round(share * 10000.0) / 10000.0;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_page_spec(std::string_view spec,
                                                                       std::uint32_t page_count) {
  std::vector<std::uint32_t> pages;
  const auto trimmed = core::utf8::trim(spec);
  if (equals_ignoring_ascii_case(trimmed, "all")) {
    pages.reserve(page_count);
    for (std::uint32_t p = 1; p <= page_count; ++p) pages.push_back(p);
    return pages;
  }
  std::size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. With "1," the second pass starts
  // exactly at the end, sees an empty part and skips it.
  while (start <= trimmed.size()) {
    auto comma = trimmed.find(',', start);
    if (comma == std::string_view::npos) comma = trimmed.size();
    const auto part = core::utf8::trim(trimmed.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    // Splits at the first dash, so "1-2-3" becomes "1" and "2-3", and the second half does not
    // read as a number. "-3" fails on its empty left half.
    if (auto dash = part.find('-'); dash != std::string_view::npos) {
      auto from = read_number(core::utf8::trim(part.substr(0, dash)));
      auto to = read_number(core::utf8::trim(part.substr(dash + 1)));
      if (!from || !to) return std::unexpected(invalid_part(part));
      const std::uint64_t lo = std::max<std::uint64_t>(*from, 1);
      // Clamping before the loop bounds the work: "1-18446744073709551615" in a 3-page document
      // makes three passes. "5-2" leaves lo above hi and adds nothing.
      const std::uint64_t hi = std::min<std::uint64_t>(*to, page_count);
      for (std::uint64_t p = lo; p <= hi; ++p) pages.push_back(static_cast<std::uint32_t>(p));
    } else {
      auto n = read_number(part);
      if (!n) return std::unexpected(invalid_part(part));
      if (*n >= 1 && *n <= page_count) pages.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  std::sort(pages.begin(), pages.end());
  // unique removes only neighbouring duplicates, so the sort has to come first: "3,1,3" becomes
  // 1,3,3 and then 1,3.
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

std::string format_extract(std::span<const PageText> pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) out += '\n';
    fmt::format_to(std::back_inserter(out), "--- Page {} ---\n", pages[i].first);
    out += pages[i].second;
  }
  return out;
}

std::expected<std::vector<PageHit>, std::string> search_hits(std::span<const PageText> pages, std::string_view query,
                                                           bool literal, std::uint64_t context) {
  RE2::Options options;
  options.set_case_sensitive(false);
  // A bad pattern is reported through the returned error, so RE2 need not log it as well.
  options.set_log_errors(false);
  const std::string pattern = literal ? RE2::QuoteMeta(query) : std::string(query);
  RE2 re(pattern, options);
  if (!re.ok()) return std::unexpected(fmt::format("invalid regex: {}", re.error()));

  std::vector<PageHit> hits;
  for (const auto& [page, text] : pages) {
    const auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], re)) continue;
      PageHit hit{page, fmt::format("Page {}, line {}:", page, i + 1)};
      // The comparison guards the subtraction, which on unsigned values would wrap around near the
      // top of a page.
      const std::size_t from = i >= context ? i - context : 0;
      // The context is held to the line count before it is added, so a huge value cannot overflow
      // the sum. With 5 lines, a hit at index 0 and context 3, to is 3.
      const std::size_t to =
          std::min<std::uint64_t>(lines.size() - 1, i + std::min<std::uint64_t>(context, lines.size()));
      for (std::size_t j = from; j <= to; ++j) {
        // Both prefixes are a line break and four characters, so the text of hits and context
        // lines up.
        hit.text += j == i ? "\n>>> " : "\n    ";
        hit.text += lines[j];
      }
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

std::expected<std::string, std::string> search_pages(std::span<const PageText> pages, std::string_view query,
                                                     bool literal, std::uint64_t context) {
  auto hits = search_hits(pages, query, literal, context);
  if (!hits) return std::unexpected(std::move(hits.error()));
  if (hits->empty()) return std::string(kNoMatchesText);
  std::string out;
  for (const auto& hit : *hits) {
    if (!out.empty()) out += "\n\n";
    out += hit.text;
  }
  return out;
}

std::string cap_output(std::string text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < limit) {
    core::utf8::decode_next(text, pos);
    ++count;
  }
  // A text of exactly limit characters comes back unchanged. When something is cut, the note is
  // added on top of the limit, so the result is longer than limit.
  if (pos >= text.size()) return text;
  text.resize(pos);
  fmt::format_to(std::back_inserter(text), "\n[content truncated at {} characters]", limit);
  return text;
}

}  // namespace veltrani::tools
