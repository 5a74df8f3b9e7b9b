/*
 * Turns a MathML element tree into LaTeX math. convert() picks a handler by element name, and the
 * handlers call back into it for their children, so the output is built from the leaves up as
 * plain strings. Rows go through convert_children(), which recognises fences and spaces operators,
 * while scripts and other arguments are converted on their own and tidied. Since only text is
 * passed upward, helpers such as is_atomic() inspect the finished LaTeX to decide whether it needs
 * braces before something is attached to it.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "core/utf8.h"
#include "tools/mathml/chars.h"
#include "tools/mathml/mathml.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::mathml {
namespace {

using xml::Element;

// Operators that get a space on each side inside a row.
constexpr std::array<std::string_view, 39> kSpacedOperators = {
    "=",        "+",       "-",         "<",         ">",          "\\times",         "\\cdot",
    "\\pm",     "\\mp",    "\\div",     "\\le",      "\\ge",       "\\ne",            "\\approx",
    "\\equiv",  "\\sim",   "\\cong",    "\\propto",  "\\to",       "\\rightarrow",    "\\longrightarrow",
    "\\leftarrow", "\\leftrightarrow", "\\Rightarrow", "\\Leftrightarrow", "\\rightleftharpoons", "\\implies",
    "\\iff",    "\\in",    "\\notin",   "\\subset",  "\\subseteq", "\\cup",           "\\cap",
    "\\ll",     "\\gg",    "\\simeq",   "\\leftrightharpoons", "\\rightleftarrows"};

// Bases whose under- and over-scripts are limits.
constexpr std::array<std::string_view, 23> kLimitOperators = {
    "\\Pr",    "\\sum",    "\\int",     "\\lim",    "\\max",    "\\min",     "\\sup",     "\\inf",
    "\\det",   "\\gcd",    "\\prod",    "\\iint",   "\\oint",   "\\iiint",   "\\coprod",  "\\bigcup",
    "\\bigcap", "\\liminf", "\\limsup", "\\bigvee", "\\bigoplus", "\\bigwedge", "\\bigotimes"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Holds element children only, so loose text does not shift the positions by which handlers pick
// out base, script or denominator. The pointers refer into el and are valid only as long as it is.
std::vector<const Element*> kids_of(const Element& el) {
  std::vector<const Element*> kids;
  for (const Element& k : el.elements()) kids.push_back(&k);
  return kids;
}

std::string trimmed_text(const Element& el) { return std::string(core::utf8::trim(el.text())); }

// The angle bracket is accepted under three code points, and is_closing_bracket() lists their
// counterparts.
bool is_opening_bracket(std::string_view t) {
  for (auto o : {"(", "[", "{", "\u27E8", "\u2329", "\u3008", "\u230A", "\u2308"}) {
    if (t == o) return true;
  }
  return false;
}

bool is_closing_bracket(std::string_view t) {
  for (auto o : {")", "]", "}", "\u27E9", "\u232A", "\u3009", "\u230B", "\u2309"}) {
    if (t == o) return true;
  }
  return false;
}

// Whether the first and last kids of a row enclose the rest as one pair.
bool fences_pair(const std::vector<const Element*>& kids) {
  // The list must not be empty; convert_children() calls this with at least two kids. A bar looks
  // the same on both sides, so nesting can't be tracked and exactly two are required: |a| is a
  // pair, while |a| + |b| has four and is refused.
  const std::string open = trimmed_text(*kids.front());
  if (open == "|" || open == "\u2016" || open == "\u2225") {
    int bars = 0;
    for (const Element* k : kids) {
      if (k->name == "mo" && trimmed_text(*k) == open) ++bars;
    }
    return bars == 2;
  }
  // Kinds of bracket are not told apart, which lets a half-open interval such as [0, 1) count as a
  // pair. For (a) + (b) the depth is back at 0 on the first ")", before the last kid, so the outer
  // two do not belong together.
  int depth = 0;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kids[i]->name != "mo") continue;
    const std::string t = trimmed_text(*kids[i]);
    if (is_opening_bracket(t)) {
      ++depth;
    } else if (is_closing_bracket(t)) {
      --depth;
      if (depth == 0 && i + 1 != kids.size()) return false;
    }
  }
  return depth == 0;
}

// The table a fenced row holds as its only middle kid, directly or inside
// single-child mrows.
const Element* lone_table(const Element* kid) {
  while (kid->name == "mrow") {
    auto inner = kids_of(*kid);
    if (inner.size() != 1) return nullptr;
    kid = inner.front();
  }
  return kid->name == "mtable" ? kid : nullptr;
}

// The fenced layout writes element children only, so text lying directly between them would be
// lost there. Such a row has to take the general path.
bool only_white_space_text(const Element& el) {
  for (const xml::Node& n : el.children) {
    if (const std::string* t = n.text(); t && !core::utf8::trim(*t).empty()) return false;
  }
  return true;
}

// MathML puts the radicand first and the index second, LaTeX the other way round: kids x and 3
// become \sqrt[3]{x}. Without an index it is a plain square root.
std::string mroot(const Element& el, const MathContext& ctx) {
  auto kids = kids_of(el);
  if (kids.empty()) return {};
  const std::string radicand = script_arg(*kids[0], ctx);
  if (kids.size() == 1) return "\\sqrt{" + radicand + "}";
  return "\\sqrt[" + script_arg(*kids[1], ctx) + "]{" + radicand + "}";
}

std::string scripts(const Element& el, const MathContext& ctx) {
  auto kids = kids_of(el);
  if (kids.empty()) return {};
  const std::string base = base_of(*kids[0], ctx);
  // A script that is absent from the markup gives an empty group instead of an access past the
  // end.
  auto arg = [&](std::size_t i) { return i < kids.size() ? script_arg(*kids[i], ctx) : std::string(); };
  if (el.name == "msub") return base + "_{" + arg(1) + "}";
  if (el.name == "msup") {
    const std::string sup = arg(1);
    // Primes go straight after the base: f'.
    if (!sup.empty() && sup.find_first_not_of('\'') == std::string::npos) return base + sup;
    return base + "^{" + sup + "}";
  }
  return base + "_{" + arg(1) + "}^{" + arg(2) + "}";
}

// Only the text of a single token is looked up as an accent; a whole expression above or below the
// base is set as a label.
bool is_accent_token(const Element& el) { return el.name == "mo" || el.name == "mi" || el.name == "mtext"; }

std::string under_over(const Element& el, const MathContext& ctx) {
  auto kids = kids_of(el);
  if (kids.empty()) return {};
  const std::string b = tidy(convert(*kids[0], ctx));
  // munderover has its under-script second and its over-script third, whereas mover has the
  // over-script second. Either may be missing and is then left out.
  const Element* under = nullptr;
  const Element* over = nullptr;
  if (el.name == "munder" || el.name == "munderover") under = kids.size() > 1 ? kids[1] : nullptr;
  if (el.name == "mover") over = kids.size() > 1 ? kids[1] : nullptr;
  if (el.name == "munderover") over = kids.size() > 2 ? kids[2] : nullptr;

  // The base must equal an entry exactly. A \sum with i=1 below and n above gives \sum_{i=1}^{n},
  // and TeX places the limits itself.
  if (contains(kLimitOperators, b)) {
    std::string s = b;
    if (under) s += "_{" + script_arg(*under, ctx) + "}";
    if (over) s += "^{" + script_arg(*over, ctx) + "}";
    return s;
  }
  // Judged on the bare base, before an under-script is wrapped around it. It selects between the
  // two forms of an over-accent, the first for a single symbol and the second for anything longer.
  // The separate length test lets in the single characters that is_atomic() refuses.
  const bool atomic = char_count(b) == 1 || is_atomic(b);
  std::string s = b;
  // The under-script is applied first, so the over-script encloses the base together with it.
  if (under) {
    std::optional<std::string_view> accent;
    if (is_accent_token(*under)) accent = under_accent(trimmed_text(*under));
    if (accent) {
      s = std::string(*accent) + "{" + s + "}";
    } else if (s.starts_with("\\underbrace")) {
      s += "_{" + script_arg(*under, ctx) + "}";  // the label under the brace
    } else {
      s = "\\underset{" + script_arg(*under, ctx) + "}{" + s + "}";
    }
  }
  if (over) {
    std::optional<std::pair<std::string_view, std::string_view>> accent;
    if (is_accent_token(*over)) accent = over_accent(trimmed_text(*over));
    if (accent) {
      s = std::string(atomic ? accent->first : accent->second) + "{" + s + "}";
    } else {
      s = "\\overset{" + script_arg(*over, ctx) + "}{" + s + "}";
    }
  }
  return s;
}

// Scripts in (sub, sup) pairs, a trailing one a subscript. A pair after a
// written one stands on an empty group: TeX refuses "x_{i}_{j}".
std::string render_script_pairs(const std::vector<std::string>& list) {
  // The scripts i, (empty), j, k give "_{i}{}_{j}^{k}". A pair with both parts empty writes
  // nothing, not even the empty group.
  std::string out;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    const std::string& sub = list[i];
    const std::string sup = i + 1 < list.size() ? list[i + 1] : std::string();
    if (!out.empty() && (!sub.empty() || !sup.empty())) out += "{}";
    if (!sub.empty()) out += "_{" + sub + "}";
    if (!sup.empty()) out += "^{" + sup + "}";
  }
  return out;
}

std::string mmultiscripts(const Element& el, const MathContext& ctx) {
  auto kids = kids_of(el);
  if (kids.empty()) return {};
  const std::string base = base_of(*kids[0], ctx);
  std::vector<std::string> post, pre;
  bool prescripts = false;
  // Scripts belong after the base until mprescripts appears, and before it from then on.
  for (std::size_t i = 1; i < kids.size(); ++i) {
    if (kids[i]->name == "mprescripts") {
      prescripts = true;
      continue;
    }
    // An empty entry is stored for none, because dropping it would shift the later scripts from
    // sub to sup and back.
    std::string script = kids[i]->name == "none" ? std::string() : tidy(convert(*kids[i], ctx));
    (prescripts ? pre : post).push_back(std::move(script));
  }
  const std::string before = render_script_pairs(pre);
  const std::string after = render_script_pairs(post);
  // The empty group gives the leading scripts something to stand on; otherwise they would attach
  // to whatever precedes the expression. A superscript n before the base C becomes "{}^{n}C".
  if (!before.empty()) return "{}" + before + base + after;
  return base + after;
}

std::string menclose(const Element& el, const MathContext& ctx) {
  const std::string inner = group(el, ctx);
  // A missing notation counts as "longdiv", which none of the tests below match, so the content
  // comes out bare.
  const auto notations = unicode::split_white_space(el.attr("notation").value_or("longdiv"));
  auto has = [&](std::string_view n) { return std::find(notations.begin(), notations.end(), n) != notations.end(); };
  // The first match decides and only that one is written, so strikes come before boxes and boxes
  // before single sides. The crossed form needs both diagonals.
  if (has("verticalstrike") || has("downdiagonalstrike") || has("updiagonalstrike") || has("horizontalstrike")) {
    const bool cross = has("updiagonalstrike") && has("downdiagonalstrike");
    return (cross ? "\\xcancel{" : "\\cancel{") + inner + "}";
  }
  if (has("box") || has("roundedbox") || has("circle")) return "\\boxed{" + inner + "}";
  if (has("left")) return "\\mid " + inner;
  if (has("right")) return inner + " \\mid";
  if (has("top")) return "\\overline{" + inner + "}";
  if (has("bottom")) return "\\underline{" + inner + "}";
  return inner;
}

// Changes ASCII letters only and leaves other bytes as they are, independent of the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An author's TeX annotation wins over the MathML it annotates.
std::string semantics(const Element& el, const MathContext& ctx) {
  // Lower-casing makes "TeX" and "application/x-tex" match alike. The annotation is passed on as
  // written, without escaping. An empty one is skipped and the search goes on.
  for (const Element& k : el.elements()) {
    if (k.name != "annotation") continue;
    if (ascii_lower(k.attr("encoding").value_or("")).find("tex") == std::string::npos) continue;
    std::string tex = trimmed_text(k);
    if (!tex.empty()) return tex;
  }
  // Without usable TeX, the first child that is not an annotation stands for the whole element.
  for (const Element& k : el.elements()) {
    if (k.name != "annotation" && k.name != "annotation-xml") return convert(k, ctx);
  }
  return {};
}

}  // namespace

std::string convert(const Element& el, const MathContext& ctx) {
  const std::string& n = el.name;
  // These add nothing to the output themselves. An empty result also serves as an empty script
  // slot.
  if (n == "none" || n == "mprescripts" || n == "annotation" || n == "annotation-xml" || n == "malignmark" ||
      n == "maligngroup") {
    return {};
  }
  // Shows the first child and ignores the alternatives, as the return leaves the loop at once.
  if (n == "maction") {
    for (const Element& k : el.elements()) return convert(k, ctx);
    return {};
  }
  if (n == "semantics") return semantics(el, ctx);
  if (n == "mi") return mi(el, ctx);
  if (n == "mn") return mathml::mn(el, ctx);
  if (n == "mo") return mo(el.text());
  if (n == "mtext" || n == "ms") return mtext(el, ctx);
  if (n == "mglyph") return escape_math_text(el.attr("alt").value_or(""));
  if (n == "mspace") return mspace(el);
  if (n == "mstyle") return mstyle(el, ctx);
  if (n == "mfrac") return mfrac(el, ctx);
  if (n == "mfenced") return mfenced(el, ctx);
  // A square root may have several children, which form one row under the sign; hence group() and
  // not a single argument.
  if (n == "msqrt") return "\\sqrt{" + group(el, ctx) + "}";
  if (n == "mroot") return mroot(el, ctx);
  if (n == "msub" || n == "msup" || n == "msubsup") return scripts(el, ctx);
  if (n == "munder" || n == "mover" || n == "munderover") return under_over(el, ctx);
  if (n == "mmultiscripts") return mmultiscripts(el, ctx);
  // The flag is true only when convert_children() has already written a \left fence around the
  // table.
  if (n == "mtable") return mtable(el, ctx, false);
  if (n == "mphantom") return "\\phantom{" + group(el, ctx) + "}";
  if (n == "menclose") return menclose(el, ctx);
  // math, mrow, mpadded, merror, mtr, mtd, mlabeledtr and anything unknown.
  return convert_children(el, ctx);
}

std::string convert_children(const Element& el, const MathContext& ctx) {
  auto kids = kids_of(el);
  const std::size_t n = kids.size();
  std::string out;
  // Fences are sized with \left and \right, which TeX accepts only as a pair. The row therefore
  // has to prove itself one enclosed whole before either is written; otherwise it falls through to
  // the plain layout below.
  if (n >= 2 && is_stretchy_fence(*kids.front(), true)) {
    if (is_stretchy_fence(*kids.back(), false) && only_white_space_text(el) && fences_pair(kids)) {
      push(out, "\\left" + fence_latex(trimmed_text(*kids.front()), true));
      const Element* table = n == 3 ? lone_table(kids[1]) : nullptr;
      if (table) {
        push(out, mtable(*table, ctx, true));
      } else {
        for (std::size_t i = 1; i + 1 < n; ++i) push(out, convert_in_row(*kids[i], ctx));
      }
      push(out, "\\right" + fence_latex(trimmed_text(*kids.back()), false));
      return out;
    }
    // A brace that never closes: a piecewise definition.
    const bool closed = std::any_of(kids.begin() + 1, kids.end(),
                                    [](const Element* k) { return k->name == "mo" && trimmed_text(*k) == "}"; });
    if (trimmed_text(*kids.front()) == "{" && !closed) {
      push(out, "\\left\\{");
      for (std::size_t i = 1; i < n; ++i) push(out, convert_in_row(*kids[i], ctx));
      // The dot stands for an invisible delimiter: \left needs a partner even where nothing is to
      // be drawn.
      push(out, "\\right.");
      return out;
    }
  }
  // Walks all nodes rather than only elements, so loose text keeps its place among them.
  for (const xml::Node& node : el.children) {
    if (const std::string* text = node.text()) {
      push(out, escape_math_text(core::utf8::trim(*text)));
    } else {
      push(out, convert_in_row(*node.element(), ctx));
    }
  }
  return out;
}

// Spacing applies to mo elements in a row only. Script arguments are converted without this step,
// so a lone plus as a superscript stays "^{+}" with no spaces. Doubled spaces that arise between
// neighbours are collapsed later by tidy().
std::string convert_in_row(const Element& el, const MathContext& ctx) {
  std::string s = convert(el, ctx);
  if (el.name != "mo") return s;
  const std::string_view t = core::utf8::trim(s);
  if (contains(kSpacedOperators, t)) return " " + std::string(t) + " ";
  if (t == "," || t == ";") return std::string(t) + " ";
  return s;
}

std::string tidy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  std::string_view rest = core::utf8::trim_start(out);
  std::string result(rest);
  while (!result.empty() && result.back() == ' ' && !result.ends_with("\\ ")) result.pop_back();
  return result;
}

// For elements whose children together form one argument.
std::string group(const Element& el, const MathContext& ctx) { return tidy(convert_children(el, ctx)); }

// Converts the element itself and adds no braces; the callers write those.
std::string script_arg(const Element& el, const MathContext& ctx) { return tidy(convert(el, ctx)); }

// Braces make a script apply to the whole base: "a + b" becomes "{a + b}", while "x" stays as it
// is. An empty base turns into "{}" so that the script still has something to attach to.
std::string base_of(const Element& el, const MathContext& ctx) {
  std::string b = tidy(convert(el, ctx));
  if (b.empty()) return "{}";
  if (is_atomic(b)) return b;
  return "{" + b + "}";
}

namespace {

// The end of the brace group that opens at `at` (one past its "}"), or npos
// when it never closes. A backslash escapes the next character.
std::size_t group_end(std::string_view t, std::size_t at) {
  // The character at the start must be "{", or the depth would go wrong. In "{a\}b}" the escaped
  // brace is stepped over and the result is 6, the length of the text.
  int depth = 0;
  for (std::size_t i = at; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// True when the text is nothing but groups placed back to back: "{a}{b}" passes, "{a}+{b}" fails
// at the plus. Empty text is refused.
bool groups_span(std::string_view t) {
  if (t.empty() || t.front() != '{') return false;
  std::size_t at = 0;
  while (at < t.size()) {
    if (t[at] != '{') return false;
    at = group_end(t, at);
    if (at == std::string_view::npos) return false;
  }
  return true;
}

// Tells whether a script can follow the text without braces around it. Where the form is not
// recognised the answer is false, which costs no more than an extra pair of braces.
bool is_atomic(std::string_view t) {
  if (t.empty()) return false;
  if (char_count(t) == 1) return t != "'" && t != "+" && t != "-";
  if (t.front() == '\\') {
    const std::string_view r = t.substr(1);
    if (std::all_of(r.begin(), r.end(), ascii_letter)) return true;
    // A backslash and a single character, as in "\," or "\{".
    if (char_count(r) == 1) return true;
    std::size_t letters = 0;
    while (letters < r.size() && ascii_letter(r[letters])) ++letters;
    // Reading at this index stays in bounds, since a command of letters alone has already returned
    // above. "\frac{a}{b}" goes on to the group check, while "\sqrt[3]{x}" stops at the bracket
    // and will be braced.
    if (letters == 0 || r[letters] != '{') return false;
    return groups_span(r.substr(letters));
  }
  // The first group has to reach the end of the text, so "{a}" is atomic and "{a}{b}" is not.
  if (t.front() == '{') return group_end(t, 0) == t.size();
  return false;
}

std::string mfrac(const Element& el, const MathContext& ctx) {
  auto kids = kids_of(el);
  if (kids.empty()) return {};
  const std::string num = tidy(convert(*kids[0], ctx));
  // A fraction with only one child keeps its shape and gets an empty denominator.
  const std::string den = kids.size() >= 2 ? tidy(convert(*kids[1], ctx)) : std::string();
  if (el.attr("bevelled") == "true") return "{" + num + "}/{" + den + "}";
  const std::string thickness(core::utf8::trim(el.attr("linethickness").value_or("")));
  // A line of zero thickness means a stack without a bar, as in binomials. \frac always draws one,
  // hence \genfrac. Only these spellings of zero are recognised; another value gives an ordinary
  // fraction.
  if (thickness == "0" || thickness == "0px" || thickness == "0em" || thickness == "0pt") {
    return "\\genfrac{}{}{0pt}{}{" + num + "}{" + den + "}";
  }
  return "\\frac{" + num + "}{" + den + "}";
}

}  // namespace veltrani::tools::mathml
