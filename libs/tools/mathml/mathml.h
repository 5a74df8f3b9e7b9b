// MathML to LaTeX, the layout half: a formula's element tree (from the XML
// reader, local names) becomes math-mode LaTeX to stand between "$" or "$$"
// delimiters, which the caller chooses. Rows with stretchy fences,
// fractions, roots, scripts, limits and accents, prescripts, tables, fenced
// groups, enclosures, styles and spaces; unknown elements give their
// children's row. Pure; never fails; recursion is bounded by the XML
// reader's depth limit.
//
// A whole formula: tidy(convert_children(math_element, MathContext{})).
#pragma once

#include <string>
#include <string_view>

#include "tools/mathml/tokens.h"
#include "tools/xml/xml.h"

namespace veltrani::tools::mathml {

// One element, by its name.
std::string convert(const xml::Element& el, const MathContext& ctx);
// The children of `el` as one row (paired fences become \left…\right).
std::string convert_children(const xml::Element& el, const MathContext& ctx);
// One child of a row: relations and binary operators get a space on each
// side, "," and ";" one after.
std::string convert_in_row(const xml::Element& el, const MathContext& ctx);

// Runs of spaces made one, leading white space and trailing spaces dropped;
// a final control space "\ " stays.
std::string tidy(std::string_view text);
// tidy(convert_children(el)).
std::string group(const xml::Element& el, const MathContext& ctx);
// tidy(convert(el)).
std::string script_arg(const xml::Element& el, const MathContext& ctx);
// The base of a script: braced unless it renders as one unit; "{}" when
// empty.
std::string base_of(const xml::Element& el, const MathContext& ctx);

// Whether LaTeX text renders as one unit under a script or accent: one
// character, a control word or symbol, a command with braced arguments, or
// one brace group.
bool is_atomic(std::string_view text);
// Whether `text` is one or more balanced brace groups and nothing else.
bool groups_span(std::string_view text);

std::string mfrac(const xml::Element& el, const MathContext& ctx);
std::string mspace(const xml::Element& el);
std::string mstyle(const xml::Element& el, const MathContext& ctx);
std::string mfenced(const xml::Element& el, const MathContext& ctx);
// `fenced` asks for a bare matrix: the caller writes the delimiters.
std::string mtable(const xml::Element& el, const MathContext& ctx, bool fenced);

}  // namespace veltrani::tools::mathml
