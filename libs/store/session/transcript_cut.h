// Where a session file's transcript can be cut into runs of whole items
// (internal to the session records), so that a long transcript is parsed
// and read on a few threads at once (session_file.cpp).
//
// The cut is found from the layout the store writes (two spaces a level, an
// item's closing brace alone on its line), so for any other text it is only
// a guess: the reader proves it by parsing each piece, and reads the whole
// text the ordinary way when one fails. A raw line break never lies inside
// a JSON string, so every line starts outside strings and a line-level cut
// never splits a token.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrani::store::detail {

struct TranscriptCut {
  std::string_view head;               // from the text's start through the transcript's "["
  std::vector<std::string_view> runs;  // the items, in order, in runs of whole items; the commas between runs left out
  std::string_view tail;               // from the transcript's "]" to the text's end
};

// Cuts the transcript of `text` (the array of a line `  "messages": [`)
// into at most `runs` runs of about equal length. None when the layout is
// not found or it holds fewer than two runs.
std::optional<TranscriptCut> cut_transcript(std::string_view text, std::size_t runs);

}  // namespace veltrani::store::detail
