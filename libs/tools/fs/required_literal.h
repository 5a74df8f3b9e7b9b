// Texts one of which every match of a regular expression must contain,
// found from the pattern's own syntax (internal to grep): the longest run of
// plain text, where a group of plain alternatives such as "(or|no)" makes
// the run one text per alternative (up to 8). Scanning for those texts and
// testing only the lines that hold one is much faster than running the
// expression over every byte. Patterns the simple reading below cannot be
// sure of (alternation at the top, flag groups, escapes it does not know)
// give nothing, and so does a set whose shortest text is under 3 bytes or
// whose texts share no byte at the same offset (the finder needs one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrani::tools {

std::vector<std::string> required_literals(std::string_view pattern);

}  // namespace veltrani::tools
