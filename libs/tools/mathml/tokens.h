// MathML to LaTeX, the token half: how characters become LaTeX. The
// Unicode symbol table, escaping for math and text mode, the joining rule
// that keeps control words apart, the token elements (mi, mn, mo, mtext,
// ms), math variants, "\text{…}" runs, prose sub- and superscripts, and
// the fence and accent tables. Pure functions; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/xml/xml.h"

namespace veltrani::tools::mathml {

// Passed down the conversion: the "mathvariant" of the nearest enclosing
// mstyle that sets one.
struct MathContext {
  std::optional<std::string> variant;
};

// Appends `piece`, with one space first when it starts with an ASCII letter
// and `out` ends with a control word ("\alpha" + "x" gives "\alpha x").
void push(std::string& out, std::string_view piece);

// The math-mode LaTeX for one of the 188 characters of the table (five of
// them map to the empty text); none for every other character, ASCII
// included. A text starting with a backslash is a command, except the
// "\text{…}" forms and "\degree"; the rest are plain characters.
std::optional<std::string_view> symbol(char32_t ch);

// "#$%&_{}" get a backslash; "\" "^" "~" become commands.
std::string escape_math_char(char32_t ch);
std::string escape_text_char(char32_t ch);
// Each character as its symbol, else escaped, joined with push.
std::string escape_math_text(std::string_view text);
// A one-character text as its symbol or escaped; a longer one as
// escape_math_text.
std::string symbol_or_escaped(std::string_view text);

// The contents of an operator and of a number.
std::string mo(std::string_view text);
std::string mn_text(std::string_view text);

// Wraps `latex` in the command of a "mathvariant" value (\mathbf,
// \mathbb, ...); an unknown value leaves it unchanged.
std::string apply_variant(std::string_view variant, std::string latex);
// apply_variant with the element's variant, else the context's; `latex`
// unchanged without either.
std::string token_with_variant(std::string latex, const xml::Element& el, const MathContext& ctx);

// The token elements.
std::string mi(const xml::Element& el, const MathContext& ctx);
std::string mn(const xml::Element& el, const MathContext& ctx);
std::string mtext(const xml::Element& el, const MathContext& ctx);

// `text` as runs of `command` ("\text" or "\textbf") with symbols between
// them: "μm" gives "\mu\text{m}".
std::string text_runs(std::string_view text, std::string_view command);

// Prose sub- or superscript text (CNXML sub/sup) as math: short plain
// scripts ("2", "n+1", "max") as they are, anything else as \text runs.
std::string script_text_to_latex(std::string_view text);

// What follows "\left" or "\right" for a fence text; unknown fences become
// parentheses, the empty text the invisible ".".
std::string fence_latex(std::string_view text, bool opening);
// An mo, not stretchy="false", holding a fence of that side.
bool is_stretchy_fence(const xml::Element& el, bool opening);

// The accent an over-script text stands for: (narrow, wide) commands.
std::optional<std::pair<std::string_view, std::string_view>> over_accent(std::string_view text);
std::optional<std::string_view> under_accent(std::string_view text);

// Whether `name` is one of the 32 names written as operator commands.
bool is_function_name(std::string_view name);

}  // namespace veltrani::tools::mathml
