// Small readers of Source fields shared by the style formatters. Internal
// to the citation module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/citation/source.h"

namespace veltrani::tools::citation::detail {

// The trimmed text when it is set and not blank.
std::optional<std::string_view> present(const std::optional<std::string>& text);

// "*text*" (also for an empty text: callers check presence where a style
// leaves a blank element out).
std::string italic(std::string_view text);

// True when one of `authors` has no given name and the family name equals
// `name` (both trimmed): an organisation that is also the site or publisher.
bool is_group_author(const std::vector<Name>& authors, std::string_view name);

// Whose names open an entry: the authors; without authors, the editors of
// a book, edited book or classic (who then appear nowhere else); or nobody.
enum class Lead { Nobody, Authors, Editors };
Lead lead(const Source& source);

// "January" .. "December"; month must be 1-12.
std::string_view month_name(std::uint8_t month);

// "pp." when the text holds a comma, hyphen-minus, en dash or em dash, else "p.".
std::string_view page_label(std::string_view pages);

}  // namespace veltrani::tools::citation::detail
