// Page ranges: reading a numeric range ("123-5") and writing it in each
// style's shortening rule with an en dash. Anything that is not a plain
// ascending numeric range is left as written. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/citation/source.h"

namespace veltrani::tools::citation {

// (first, last) as digit strings, with a shorter last completed from
// first's leading digits ("1234-56" -> ("1234", "1256")). None unless both
// are ASCII digits, first has no leading zero and first < last.
std::optional<std::pair<std::string, std::string>> numeric_range(std::string_view text);

// "first–last" in full for a range; other text unchanged.
std::string full_range(std::string_view text);

// APA in full; MLA and Chicago shorten the last number by their rules
// ("101-108": MLA "101–08", Chicago "101–8").
std::string style_pages(std::string_view text, CitationStyle style);

}  // namespace veltrani::tools::citation
