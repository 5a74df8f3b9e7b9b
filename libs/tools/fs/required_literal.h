// The longest text that every match of a regular expression must contain,
// found from the pattern's own syntax (internal to grep). Scanning for that
// text and testing only the lines that hold it is much faster than running
// the expression over every byte. Patterns the simple reading below cannot
// be sure of (alternation at the top, flag groups, escapes it does not know)
// give nothing, and so does any text shorter than 3 bytes.
#pragma once

#include <string>
#include <string_view>

namespace veltrani::tools {

std::string required_literal(std::string_view pattern);

}  // namespace veltrani::tools
