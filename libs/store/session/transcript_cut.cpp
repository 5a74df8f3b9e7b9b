#include "store/session/transcript_cut.h"

#include <cstring>

namespace veltrani::store::detail {
namespace {

// The patterns, each with the place of a byte that JSON text holds rarely
// (a bracket or brace): the search looks for that byte. Searching for the
// whole pattern from its first byte, a line break, stops every few dozen bytes.
struct Pattern {
  std::string_view text;
  std::size_t rare;
};
constexpr Pattern kOpen{"\n  \"messages\": [\n", 15};
constexpr Pattern kClose{"\n  ]", 3};
// One item's end and the next one's start: a run ends after the brace and
// the next starts at the line break after the comma.
constexpr Pattern kBetween{"\n    },\n    {", 5};

std::size_t find_from(std::string_view text, Pattern pattern, std::size_t from) {
  const char rare = pattern.text[pattern.rare];
  for (std::size_t at = from + pattern.rare; at < text.size();) {
    const void* hit = std::memchr(text.data() + at, rare, text.size() - at);
    if (hit == nullptr) break;
    const std::size_t start = static_cast<const char*>(hit) - text.data() - pattern.rare;
    if (text.substr(start, pattern.text.size()) == pattern.text) return start;
    at = start + pattern.rare + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<TranscriptCut> cut_transcript(std::string_view text, std::size_t runs) {
  if (runs < 2) return std::nullopt;
  const std::size_t open = find_from(text, kOpen, 0);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t begin = open + kOpen.text.size() - 1;  // the line break after "["
  const std::size_t close = find_from(text, kClose, begin);
  if (close == std::string_view::npos) return std::nullopt;

  TranscriptCut cut;
  cut.head = text.substr(0, begin);
  cut.tail = text.substr(close + kClose.text.size() - 1);
  std::size_t start = begin;
  for (std::size_t p = 1; p < runs; ++p) {
    const std::size_t target = begin + (close - begin) * p / runs;
    // The first boundary past the target, or else the first past the last
    // cut (a last item longer than the rest of the run).
    std::size_t between = find_from(text, kBetween, std::max(target, start));
    if (between >= close) between = find_from(text, kBetween, start);
    if (between >= close) break;
    const std::size_t brace = between + kBetween.rare;
    cut.runs.push_back(text.substr(start, brace + 1 - start));
    start = brace + 2;  // past the comma
  }
  if (cut.runs.empty()) return std::nullopt;
  cut.runs.push_back(text.substr(start, close - start));
  return cut;
}

}  // namespace veltrani::store::detail
