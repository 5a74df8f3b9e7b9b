// The math allow-list: mathematics from a message reaches the exported
// document verbatim only when it uses nothing but the listed environments,
// commands and control symbols, its braces and environments balance, and
// it holds no macro parameter, comment, "^^" character code or character
// beyond the fonts of the fixed preamble (`coverage`). Refused
// text is shown escaped instead, so a message can neither define macros
// nor read or write files through the document.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace veltrani::documents::latex_export::guard {

// True when `math` may be copied verbatim; `dollars_allowed` lets it hold
// inline math between pairs of unescaped "$" (the arguments of the
// chemistry and unit commands).
bool check(std::string_view math, bool dollars_allowed);

// What a character needs before pdfLaTeX can set it in running text.
// `Default` compiles under the document's fixed preamble; `Latin` (T1),
// `Greek` (LGR) and `Cyrillic` (T2A) need their font encoding loaded;
// `Han` needs the CJK fonts and `Hangul` the Korean family among them;
// `None` has no font at all and is shown as its code point.
enum class Coverage { Default, Latin, Greek, Cyrillic, Han, Hangul, None };
Coverage coverage(char32_t c);
// "U+" and the code point in at least four upper-case hexadecimal digits.
std::string code_point(char32_t c);

// The allow-lists, sorted by bytes.
std::span<const std::string_view> environments();
std::span<const std::string_view> commands();

}  // namespace veltrani::documents::latex_export::guard
