// The math allow-list: mathematics from a message reaches the exported
// document verbatim only when it uses nothing but the listed environments,
// commands and control symbols, its braces and environments balance, and
// it holds no macro parameter, comment or "^^" character code. Refused
// text is shown escaped instead, so a message can neither define macros
// nor read or write files through the document.
#pragma once

#include <span>
#include <string_view>

namespace veltrani::api::latex::guard {

// True when `math` may be copied verbatim; `dollars_allowed` lets it hold
// inline math between pairs of unescaped "$" (the arguments of the
// chemistry and unit commands).
bool check(std::string_view math, bool dollars_allowed);

// The allow-lists, sorted by bytes.
std::span<const std::string_view> environments();
std::span<const std::string_view> commands();

}  // namespace veltrani::api::latex::guard
