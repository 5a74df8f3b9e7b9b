// Highlight ranges on a piece of Markdown cut into segments that can be
// wrapped in marks ("==" in Markdown, a command in LaTeX) without breaking
// the text around them.
//
// Four passes: (1) the protected spans, constructs a mark must not cut
// (math, code, emphasis, links, escapes, chemistry and unit commands),
// found by one scan that tries the openings in a fixed order at each
// position; (2) each highlight widened over the spans it cuts, then merged
// with the ones it overlaps (the first one's colour wins; touching ones
// stay apart); (3) the lines, with fenced code and display math, rules and
// table delimiter rows left unmarkable; (4) each highlight clipped to each
// markable line it covers, after the line's block prefix (quote markers, a
// heading's hashes, a bullet or number), split at table cell separators
// and trimmed of white space.
//
// Segments never overlap, never cross a line break, never start or end
// with white space, and come in text order. Everything is linear in the
// text's length: a closing delimiter once found or missed is remembered for
// the later openings that look for it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "documents/annotate/annotate.h"

namespace veltrani::documents::annotate {

// `highlights` are byte ranges of `text` in any order, possibly
// overlapping; a range past the text's end is cut at the end, and one that
// splits a character is widened to whole characters.
std::vector<Highlight> segments(std::string_view text, std::span<const Highlight> highlights);

// A thematic break: without its white space, more than two characters, all
// "-", all "*" or all "_".
bool is_rule(std::string_view line);

}  // namespace veltrani::documents::annotate
