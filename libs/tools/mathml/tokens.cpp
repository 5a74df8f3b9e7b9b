/*
 * Turns the text of MathML leaf elements into LaTeX one character at a time, with tables for whole
 * strings that have a command of their own. mi and mtext try function names first; other text
 * takes the math path (symbol, else escape, joined by push) or the text path in text_runs. In mi
 * and mn a variant is wrapped round the finished body last, because apply_variant decides by how
 * that body starts. No state is kept between calls, and the MathContext is only read.
 */
#include "tools/mathml/tokens.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "tools/mathml/chars.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::mathml {
namespace {

// Each name is written by putting a backslash in front, so an entry has to be a command LaTeX
// knows. The count must match the list: a spare slot would be an empty name, which
// is_function_name would find for blank text, and mtext makes that test before its own check for
// blank text. Matching is case-sensitive.
constexpr std::array<std::string_view, 32> kFunctionNames = {
    "sin", "cos", "tan",  "cot", "sec", "csc", "sinh", "cosh", "tanh", "coth", "arcsin",
    "arccos", "arctan", "log", "ln", "lg", "exp", "lim", "max", "min", "sup", "inf",
    "det", "dim", "gcd", "deg", "arg", "ker", "hom", "Pr", "liminf", "limsup"};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Characters a "\text{…}" run may hold.
bool is_text_safe(char32_t c) {
  // This range includes characters LaTeX treats specially, such as "$" and "_", so text_runs
  // passes each accepted character through escape_text_char.
  if (c >= 0x20 && c <= 0x7E) return true;
  // Accented Latin letters. The two left out are the multiplication and division signs, which
  // text_runs then looks up as symbols.
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  switch (c) {
    case 0xA3: case 0xA7: case 0xA9: case 0xB0: case 0xB6:
    case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
      return true;
    default:
      return false;
  }
}

bool one_of(std::string_view t, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (t == o) return true;
  }
  return false;
}

// The variant in force for a token: its own attribute, else the context's.
std::optional<std::string> variant_of(const xml::Element& el, const MathContext& ctx) {
  // An attribute that is present wins even with an unknown value: apply_variant then leaves the
  // token as it is, and the context's variant is not tried.
  if (auto own = el.attr("mathvariant")) return std::string(*own);
  return ctx.variant;
}

}  // namespace

bool is_function_name(std::string_view name) {
  return std::find(kFunctionNames.begin(), kFunctionNames.end(), name) != kFunctionNames.end();
}

void push(std::string& out, std::string_view piece) {
  // Has to come first, since front() on an empty view is undefined and some symbols map to the
  // empty text.
  if (piece.empty()) return;
  if (is_ascii_letter(static_cast<unsigned char>(piece.front()))) {
    // Walks back over the letters at the end of `out`, so that i is where they start. They count
    // as a control word only when a backslash stands before them and that backslash does not
    // follow another one. Plain letters such as "ab" therefore get no space before "x".
    std::size_t i = out.size();
    while (i > 0 && is_ascii_letter(static_cast<unsigned char>(out[i - 1]))) --i;
    const bool control_word = i < out.size() && i > 0 && out[i - 1] == '\\' && !(i >= 2 && out[i - 2] == '\\');
    if (control_word) out += ' ';
  }
  out.append(piece);
}

namespace {

// The characters both modes escape with a backslash, and the commands the
// three that cannot be escaped become in each mode.
std::string escape_char(char32_t ch, std::string_view backslash, std::string_view caret, std::string_view tilde) {
  switch (ch) {
    case '#': case '$': case '%': case '&': case '_': case '{': case '}':
      return std::string{'\\', static_cast<char>(ch)};
    case '\\':
      return std::string(backslash);
    case '^':
      return std::string(caret);
    case '~':
      return std::string(tilde);
    default:
      return utf8_of(ch);
  }
}

}  // namespace

// The trailing spaces end the command, so a letter that follows is not read as part of its name.
// push adds no second space, because `out` no longer ends in a letter.
std::string escape_math_char(char32_t ch) { return escape_char(ch, "\\backslash ", "\\hat{}", "\\sim "); }

// text_runs adds these with a plain +=, not push, so the trailing space alone keeps a backslash
// followed by "b" from becoming "\textbackslashb".
std::string escape_text_char(char32_t ch) {
  return escape_char(ch, "\\textbackslash ", "\\textasciicircum ", "\\textasciitilde ");
}

std::string escape_math_text(std::string_view text) {
  std::string out;
  for_each_char(text, [&](char32_t c) {
    // Tests whether there is an entry, not whether it has text: a character mapped to the empty
    // text is dropped and does not reach the escape.
    if (auto s = symbol(c)) {
      push(out, *s);
    } else {
      push(out, escape_math_char(c));
    }
  });
  return out;
}

std::string symbol_or_escaped(std::string_view text) {
  if (text.empty()) return {};
  if (char_count(text) == 1) {
    const char32_t c = unicode::first_char(text).c;
    if (auto s = symbol(c)) return std::string(*s);
    return escape_math_char(c);
  }
  return escape_math_text(text);
}

std::string mo(std::string_view text) {
  const std::string_view t = core::utf8::trim(text);
  if (t.empty()) return {};
  if (is_function_name(t)) return "\\" + std::string(t);
  if (t == "{") return "\\{";
  if (t == "}") return "\\}";
  // Matched as a whole, because escape_math_text would turn "||" into two single bars.
  if (one_of(t, {"||", "\u01C1", "\u2016", "\u2225", "\u2502\u2502"})) return "\\|";
  return escape_math_text(t);
}

std::string mn_text(std::string_view text) {
  std::string out;
  // Digits, "." and the fixed pieces are appended directly, as none of them starts with a letter;
  // only the last case needs push. For example, "12 345,6" gives "12\,345{,}6".
  for_each_char(core::utf8::trim(text), [&](char32_t c) {
    if (c == 0x20 || c == 0xA0 || c == 0x2009 || c == 0x202F) {
      out += "\\,";  // a digit-group space
    } else if (c == ',') {
      out += "{,}";  // a decimal comma LaTeX must not space
    } else if (c == '.' || is_ascii_digit(c)) {
      out += static_cast<char>(c);
    } else {
      push(out, symbol_or_escaped(utf8_of(c)));
    }
  });
  return out;
}

std::string apply_variant(std::string_view variant, std::string latex) {
  // A body that starts with a backslash is taken as a command. Bold then needs \boldsymbol, since
  // \mathbf leaves symbols such as \alpha unchanged: "x" gives "\mathbf{x}", "\alpha" gives
  // "\boldsymbol{\alpha}".
  const bool command = latex.starts_with('\\');
  std::string_view wrapper;
  if (variant == "bold") {
    wrapper = command ? "boldsymbol" : "mathbf";
  } else if (variant == "normal") {
    if (command) return latex;
    wrapper = "mathrm";
  } else if (variant == "italic") {
    wrapper = "mathit";
  } else if (one_of(variant, {"script", "bold-script"})) {
    wrapper = "mathcal";
  } else if (one_of(variant, {"fraktur", "bold-fraktur"})) {
    wrapper = "mathfrak";
  } else if (variant == "monospace") {
    wrapper = "mathtt";
  } else if (one_of(variant, {"sans-serif", "bold-sans-serif", "sans-serif-italic"})) {
    wrapper = "mathsf";
  } else if (variant == "bold-italic") {
    wrapper = "boldsymbol";
  } else if (variant == "double-struck") {
    wrapper = "mathbb";
  } else {
    return latex;
  }
  return "\\" + std::string(wrapper) + "{" + latex + "}";
}

std::string token_with_variant(std::string latex, const xml::Element& el, const MathContext& ctx) {
  // Keeps an empty token from becoming an empty wrapper such as "\mathbf{}".
  if (latex.empty()) return latex;
  if (auto variant = variant_of(el, ctx)) return apply_variant(*variant, std::move(latex));
  return latex;
}

std::string mi(const xml::Element& el, const MathContext& ctx) {
  const std::string text = el.text();
  // `t` is a view into `text`, which must stay alive as long as `t` is used.
  const std::string_view t = core::utf8::trim(text);
  if (t.empty()) return {};
  const auto variant = variant_of(el, ctx);
  // With a variant the name goes on as plain letters so that the wrapper can apply: bold "sin"
  // ends as "\mathbf{sin}".
  if (is_function_name(t) && !variant) return "\\" + std::string(t);
  const std::size_t chars = char_count(t);
  std::string body;
  // A single letter stays a bare variable; without this branch "x" would become
  // "\operatorname{x}".
  if (chars == 1) {
    body = symbol_or_escaped(t);
  } else {
    const bool letters = std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); });
    if (letters && !variant) return "\\operatorname{" + std::string(t) + "}";
    body = escape_math_text(t);
  }
  if (variant) return apply_variant(*variant, std::move(body));
  // Reached only without a variant. Names of letters alone have already returned, so a word here
  // has at least one digit: "x1" gives "\mathrm{x1}".
  const bool word = chars > 1 && std::all_of(t.begin(), t.end(), [](char c) {
                      const auto b = static_cast<unsigned char>(c);
                      return is_ascii_letter(b) || is_ascii_digit(b);
                    });
  return word ? "\\mathrm{" + body + "}" : body;
}

std::string mn(const xml::Element& el, const MathContext& ctx) {
  return token_with_variant(mn_text(el.text()), el, ctx);
}

std::string mtext(const xml::Element& el, const MathContext& ctx) {
  const std::string s = el.text();
  if (s.empty()) return {};
  const std::string_view trimmed = core::utf8::trim(s);
  const auto variant = variant_of(el, ctx);
  if (is_function_name(trimmed) && !variant) return "\\" + std::string(trimmed);
  if (trimmed.empty()) return "\\ ";
  // Only the two bold values change how text is set; another variant merely keeps a function name
  // from becoming a command.
  const bool bold = variant && (*variant == "bold" || *variant == "bold-italic");
  std::string spaced;
  spaced.reserve(s.size());
  // Works on the untrimmed text, so blanks at either end survive inside the run.
  for_each_char(s, [&](char32_t c) {
    if (c == '\t' || c == '\n' || c == 0xA0) {
      spaced += ' ';
    } else {
      spaced += utf8_of(c);
    }
  });
  return text_runs(spaced, bold ? "\\textbf" : "\\text");
}

std::string text_runs(std::string_view text, std::string_view command) {
  std::string out;
  std::string run;
  // Closes the current run. The empty check avoids a bare "\text{}" between two symbols in a row.
  auto flush = [&] {
    if (run.empty()) return;
    out.append(command);
    out += '{';
    out += run;
    out += '}';
    run.clear();
  };
  for_each_char(text, [&](char32_t c) {
    // The safe set is asked before the symbol table, so a character in both stays text.
    if (is_text_safe(c)) {
      run += escape_text_char(c);
    } else if (auto s = symbol(c)) {
      flush();
      push(out, *s);
    } else {
      run += utf8_of(c);
    }
  });
  // The last run has no symbol after it to close it.
  flush();
  return out;
}

std::string script_text_to_latex(std::string_view text) {
  const std::string words = unicode::collapse_white_space(text);
  // Length is only half the test: in the loop below a single other character, a blank included,
  // discards `out` and sends all the words to text_runs. "10−3" gives "10-3", while "total" has
  // five characters and gives "\text{total}".
  bool plain = char_count(words) <= 4;
  std::string out;
  for_each_char(words, [&](char32_t c) {
    if (c == 0x2212 || c == 0x2013) {
      out += '-';
    } else if (is_ascii_letter(c) || is_ascii_digit(c) || c == '*' || c == '+' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      plain = false;
    }
  });
  return plain ? out : text_runs(words, "\\text");
}

// `opening` matters only for the fallback, so "]" on the left stays "]" and reversed intervals
// keep their brackets. Results such as "\langle" end in a letter, so a letter after them needs a
// space between, as push gives.
std::string fence_latex(std::string_view text, bool opening) {
  if (text.empty()) return ".";
  if (one_of(text, {"(", ")", "[", "]", "|"})) return std::string(text);
  if (text == "{") return "\\{";
  if (text == "}") return "\\}";
  if (one_of(text, {"||", "\u2016", "\u2225"})) return "\\|";
  if (one_of(text, {"\u27E8", "\u2329", "\u3008"})) return "\\langle";
  if (one_of(text, {"\u27E9", "\u232A", "\u3009"})) return "\\rangle";
  if (text == "\u230A") return "\\lfloor";
  if (text == "\u230B") return "\\rfloor";
  if (text == "\u2308") return "\\lceil";
  if (text == "\u2309") return "\\rceil";
  return opening ? "(" : ")";
}

bool is_stretchy_fence(const xml::Element& el, bool opening) {
  // A missing attribute compares unequal to "false", so an mo counts as stretchy unless it says
  // otherwise.
  if (el.name != "mo" || el.attr("stretchy") == "false") return false;
  const std::string text = el.text();
  const std::string_view t = core::utf8::trim(text);
  if (opening) {
    return one_of(t, {"(", "[", "{", "|", "\u2016", "\u2225", "\u27E8", "\u2329", "\u3008", "\u230A", "\u2308"});
  }
  return one_of(t, {")", "]", "}", "|", "\u2016", "\u2225", "\u27E9", "\u232A", "\u3009", "\u230B", "\u2309"});
}

std::optional<std::pair<std::string_view, std::string_view>> over_accent(std::string_view t) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // The whole string has to match and is not trimmed here. A pair that repeats one command gives
  // the same accent for narrow and wide bases.
  if (one_of(t, {"^", "\u02C6", "\u0302", "\u2227"})) return Pair{"\\hat", "\\widehat"};
  if (one_of(t, {"_", "-", "\u00AF", "\u0304", "\u203E", "\u2212", "\u2015", "\u2014", "\u2013"})) {
    return Pair{"\\bar", "\\overline"};
  }
  if (one_of(t, {"~", "\u02DC", "\u0303", "\u223C"})) return Pair{"\\tilde", "\\widetilde"};
  if (one_of(t, {".", "\u02D9", "\u0307", "\u00B7"})) return Pair{"\\dot", "\\dot"};
  if (one_of(t, {"..", "\u00A8", "\u0308"})) return Pair{"\\ddot", "\\ddot"};
  if (one_of(t, {"\u02C7", "\u030C"})) return Pair{"\\check", "\\check"};
  if (one_of(t, {"\u02D8", "\u0306"})) return Pair{"\\breve", "\\breve"};
  if (one_of(t, {"\u00B0", "\u02DA", "\u030A"})) return Pair{"\\mathring", "\\mathring"};
  if (one_of(t, {"\u2192", "\u20D7", "\u27F6"})) return Pair{"\\vec", "\\overrightarrow"};
  if (one_of(t, {"\u2190", "\u27F5"})) return Pair{"\\overleftarrow", "\\overleftarrow"};
  if (one_of(t, {"\u2194", "\u27F7"})) return Pair{"\\overleftrightarrow", "\\overleftrightarrow"};
  if (one_of(t, {"\u23DE", "\uFE37"})) return Pair{"\\overbrace", "\\overbrace"};
  return std::nullopt;
}

std::optional<std::string_view> under_accent(std::string_view t) {
  // The same bar characters give \bar or \overline in over_accent; which table is asked decides
  // the side.
  if (one_of(t, {"_", "-", "\u00AF", "\u0332", "\u203E", "\u2212", "\u2015"})) return "\\underline";
  if (one_of(t, {"\u23DF", "\uFE38"})) return "\\underbrace";
  if (one_of(t, {"\u2192", "\u27F6"})) return "\\underrightarrow";
  if (one_of(t, {"\u2190", "\u27F5"})) return "\\underleftarrow";
  return std::nullopt;
}

}  // namespace veltrani::tools::mathml
