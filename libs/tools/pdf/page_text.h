// Plain functions over page texts, shared by the PDF tools and the
// PDF-reading agent: page selections, the extract layout, line search and
// how mathematical a text looks. No input or output, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pdf/engine.h"

namespace veltrani::tools {

// Share of the text's scalar values that are mathematical symbols, Greek
// letters, arrows and the like, rounded to 4 decimals; 0 for empty text.
double math_density(std::string_view text);

// 'all' (any case), a page '3', a range '2-5', or a comma list of those.
// Out-of-range pages are dropped silently; a part whose numbers do not read
// fails with "invalid page spec part: \"{part}\"". Ascending, distinct.
std::expected<std::vector<std::uint32_t>, std::string> parse_page_spec(std::string_view spec,
                                                                       std::uint32_t page_count);

// "--- Page {n} ---\n{text}" per page, joined by "\n".
std::string format_extract(std::span<const PageText> pages);

// One matching line: its page and the hit's text, "Page {n}, line {l}:"
// then the lines around it, the match marked ">>> ".
struct PageHit {
  std::uint32_t page = 0;
  std::string text;
  bool operator==(const PageHit&) const = default;
};

inline constexpr std::string_view kNoMatchesText = "no matches found";

// The hits of search_pages as a list, in page and line order (empty when
// nothing matches). A hit's context may hold blank lines, so a caller that
// counts or caps hits counts this list, never the joined text's paragraphs.
std::expected<std::vector<PageHit>, std::string> search_hits(std::span<const PageText> pages, std::string_view query,
                                                           bool literal, std::uint64_t context);

// Lines matching `query` (case-insensitive; `literal` quotes it first),
// each with up to `context` lines around it, or "no matches found". The
// error is "invalid regex: {reason}".
std::expected<std::string, std::string> search_pages(std::span<const PageText> pages, std::string_view query,
                                                     bool literal, std::uint64_t context);

// Cuts a tool's text at `limit` scalar values with the note
// "\n[content truncated at {limit} characters]", so that one large PDF
// cannot overflow the model's next request.
inline constexpr std::size_t kPdfOutputLimit = 40000;
std::string cap_output(std::string text, std::size_t limit = kPdfOutputLimit);

}  // namespace veltrani::tools
