// Control sequences: control symbols and accents, commands with their own
// handler, commands whose arguments are skipped or that are dropped,
// symbols, and the fallback that keeps an unknown command's braced text.
#include <algorithm>
#include <array>
#include <utility>

#include "notes/latex_import/latex_import.h"
#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::notes::latex_import {
namespace {

// Plain ASCII ranges, independent of locale. Digits and bytes of multi-byte characters are not
// letters, so they end a command name.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Exact, case-sensitive search. Case matters because names such as "large" and "Large" are
// separate commands.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Chemistry and unit commands stay mathematics, with how many brace groups each takes.
constexpr std::array<std::pair<std::string_view, int>, 7> kKeptAsMath = {
    {{"ce", 1}, {"SI", 2}, {"si", 1}, {"unit", 1}, {"qty", 2}, {"num", 1}, {"ang", 1}}};

// The index of a name is the row that heading() turns into a level, so the order must run from the
// outermost heading to the innermost.
constexpr std::array<std::string_view, 7> kHeadings = {"part",          "chapter",   "section",     "subsection",
                                                       "subsubsection", "paragraph", "subparagraph"};
constexpr std::array<std::string_view, 7> kRefs = {"ref", "cref", "Cref", "vref", "autoref", "pageref", "nameref"};
constexpr std::array<std::string_view, 8> kCites = {"cite",     "citep",     "citet",     "textcite",
                                                    "autocite", "citeyear", "parencite", "citeauthor"};
constexpr std::array<std::string_view, 19> kPlainText = {
    "mbox",      "text",       "hbox",       "fbox",        "textsc",        "textrm",       "textsf",
    "textup",    "textmd",     "makebox",    "framebox",    "underline",     "uppercase",    "lowercase",
    "intertext", "textnormal", "centerline", "MakeUppercase", "MakeLowercase"};

// Commands whose arguments are skipped: 57 names with their argument counts.
constexpr std::array<std::pair<std::string_view, int>, 57> kSkipped = {{
    {"vskip", 0},           {"hskip", 0},          {"tableofcontents", 0}, {"maketitle", 0},
    {"listoffigures", 0},   {"listoftables", 0},   {"usepackage", 1},      {"RequirePackage", 1},
    {"documentclass", 1},   {"vspace", 1},         {"vspace*", 1},         {"hspace", 1},
    {"hspace*", 1},         {"label", 1},          {"bibliographystyle", 1}, {"bibliography", 1},
    {"addbibresource", 1},  {"includegraphics", 1}, {"pagestyle", 1},      {"thispagestyle", 1},
    {"pagenumbering", 1},   {"graphicspath", 1},   {"captionsetup", 1},    {"hypersetup", 1},
    {"color", 1},           {"geometry", 1},       {"author", 1},          {"date", 1},
    {"title", 1},           {"thanks", 1},         {"phantom", 1},         {"hphantom", 1},
    {"vphantom", 1},        {"linespread", 1},     {"input", 1},           {"include", 1},
    {"includeonly", 1},     {"nocite", 1},         {"setstretch", 1},      {"setlength", 2},
    {"addtolength", 2},     {"setcounter", 2},     {"addtocounter", 2},    {"newcommand", 2},
    {"renewcommand", 2},    {"providecommand", 2}, {"newcommand*", 2},     {"renewcommand*", 2},
    {"DeclareMathOperator", 2}, {"DeclareMathOperator*", 2}, {"newtheorem", 2}, {"newtheorem*", 2},
    {"rule", 2},            {"newenvironment", 3}, {"renewenvironment", 3}, {"addcontentsline", 3},
    {"definecolor", 3},
}};

// Commands dropped without touching what follows: 61 names.
constexpr std::array<std::string_view, 61> kDropped = {
    "newpage",       "clearpage",   "cleardoublepage", "pagebreak",  "nopagebreak",   "linebreak",
    "nolinebreak",   "noindent",    "indent",          "centering",  "raggedright",   "raggedleft",
    "smallskip",     "medskip",     "bigskip",         "hfill",      "vfill",         "small",
    "footnotesize",  "large",       "Large",           "LARGE",      "huge",          "Huge",
    "normalsize",    "tiny",        "scriptsize",      "bfseries",   "itshape",       "rmfamily",
    "sffamily",      "ttfamily",    "normalfont",      "mdseries",   "upshape",       "slshape",
    "scshape",       "appendix",    "frontmatter",     "mainmatter", "backmatter",    "protect",
    "relax",         "null",        "today",           "hline",      "toprule",       "midrule",
    "bottomrule",    "noalign",     "displaystyle",    "onehalfspacing", "doublespacing", "singlespacing",
    "sloppy",        "fussy",       "FloatBarrier",    "selectfont", "printbibliography", "nonumber",
    "notag"};

// Looked up by exact name and appended without further escaping. That is why "textbackslash" holds
// two backslashes, which Markdown shows as one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kSymbols = {{
    {"L", "\u0141"},  {"l", "\u0142"},  {"O", "\u00D8"},  {"o", "\u00F8"},  {"i", "\u0131"},
    {"ss", "\u00DF"}, {"ae", "\u00E6"}, {"AE", "\u00C6"}, {"oe", "\u0153"}, {"OE", "\u0152"},
    {"aa", "\u00E5"}, {"AA", "\u00C5"}, {"P", "\u00B6"},  {"S", "\u00A7"},  {"dag", "\u2020"},
    {"ddag", "\u2021"}, {"copyright", "\u00A9"}, {"pounds", "\u00A3"}, {"euro", "\u20AC"},
    {"dots", "\u2026"}, {"ldots", "\u2026"}, {"textellipsis", "\u2026"},
    {"textendash", "\u2013"}, {"textemdash", "\u2014"}, {"textbullet", "\u2022"}, {"textdegree", "\u00B0"},
    {"textquoteleft", "\u2018"}, {"textquoteright", "\u2019"}, {"textquotedblleft", "\u201C"},
    {"textquotedblright", "\u201D"},
    {"textless", "<"}, {"textgreater", ">"}, {"textasciitilde", "~"}, {"textasciicircum", "^"}, {"textbar", "|"},
    {"textbackslash", "\\\\"},
    {"TeX", "TeX"}, {"LaTeX", "LaTeX"}, {"LaTeXe", "LaTeX2e"},
    {"quad", " "}, {"qquad", " "}, {"enspace", " "}, {"thinspace", " "},
}};

// Returns the combining character for an accent command. These follow their base letter in
// Unicode, which sets the order of the appends in accent().
std::string_view accent_mark(char c) {
  switch (c) {
    case '"': return "\u0308";
    case '\'': return "\u0301";
    case '.': return "\u0307";
    case '=': return "\u0304";
    case '^': return "\u0302";
    case '`': return "\u0300";
    case '~': return "\u0303";
    default: return {};
  }
}

// Handles both \'e and \'{e}, and returns the index after the argument. The mark goes behind the
// first character only, so \'{ab} gives "a", the mark, then "b". An empty argument writes nothing.
std::size_t accent(std::string_view s, std::size_t i, Out& out) {
  const std::string_view mark = accent_mark(s[i + 1]);
  const Arg arg = arg_at(s, i + 2);
  std::string_view text = arg.text;
  while (!text.empty() && text.front() == '{') text.remove_prefix(1);
  while (!text.empty() && text.back() == '}') text.remove_suffix(1);
  if (text.empty()) return arg.end;
  const auto first = tools::unicode::first_char(text);
  // The mark is added only to a letter whose bytes are valid UTF-8; otherwise the argument is
  // appended without it, so a mark never lands on a broken sequence or on a nested command's
  // backslash.
  const bool alphabetic = text.front() != '\\' && tools::unicode::is_alphabetic(first.c) &&
                          core::utf8::is_valid(text.substr(0, first.bytes));
  if (alphabetic) {
    out.current.append(text.substr(0, first.bytes));
    out.current.append(mark);
    out.current.append(text.substr(first.bytes));
  } else {
    out.current.append(text);
  }
  return arg.end;
}

// The caller must have checked that s[i + 1] exists. The result is the index after everything
// consumed, including any argument or closing delimiter.
std::size_t control_symbol(std::string_view s, std::size_t i, const ConvertContext& context, Out& out) {
  (void)context;
  const char c = s[i + 1];
  switch (c) {
    case ' ': case '!': case ',': case '/': case ':': case ';': case '@':
      out.current.push_back(' ');
      return i + 2;
    case '"': case '\'': case '.': case '=': case '^': case '`': case '~':
      return accent(s, i, out);
    // The backslash stays for "$" and "_" because Markdown would otherwise read them as the start
    // of mathematics or emphasis.
    case '$': out.current += "\\$"; return i + 2;
    case '_': out.current += "\\_"; return i + 2;
    case '-': return i + 2;
    case '(': {
      // Without a closing delimiter the formula takes the rest of s. The display form below does
      // the same, so unclosed mathematics still ends in a matching "$" or "$$".
      const std::size_t close = s.find("\\)", i + 2);
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      out.current += "$" + clean_math(s.substr(i + 2, end - i - 2)) + "$";
      return close == std::string_view::npos ? s.size() : close + 2;
    }
    case '[': {
      const std::size_t close = s.find("\\]", i + 2);
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      out.raw("$$\n" + clean_math(s.substr(i + 2, end - i - 2)) + "\n$$");
      return close == std::string_view::npos ? s.size() : close + 2;
    }
    case '\\': {
      // Skips the optional spacing, so \\[2pt] yields just a newline.
      const std::size_t p = optional_at(s, i + 2).end;
      out.current.push_back('\n');
      return p;
    }
    default:  // "#", "%", "&", braces and anything else: the character itself
      out.current.push_back(c);
      return i + 2;
  }
}

// Headings: "#" count from the row's level, the title and the top row in use.
std::size_t heading(std::string_view s, std::size_t p, std::size_t row, const ConvertContext& context, Out& out,
                    std::size_t depth) {
  // The optional short title is not used. If no brace group follows, no heading is written and the
  // text after the command is left for the caller.
  p = optional_at(s, p).end;
  const std::size_t q = skip_ws(s, p);
  if (q >= s.size() || s[q] != '{') return p;
  const Arg group = group_at(s, q);
  const std::string title = convert_inline(group.text, context, depth);
  // For example, \subsection is row 3; with a title and a top level of 2 this gives 1 + 1 + 1 = 3,
  // so "###". The comparison keeps the unsigned subtraction from wrapping when a row lies above
  // the top level, and the limit of 6 is the deepest heading Markdown has.
  std::size_t level = 1 + (context.has_title ? 1 : 0) + (row > context.top_level ? row - context.top_level : 0);
  level = std::min<std::size_t>(level, 6);
  out.raw(std::string(level, '#') + " " + title);
  return group.end;
}

std::size_t skip_arguments(std::string_view s, std::size_t p, std::string_view base, int count) {
  // These two take a length without braces, so everything up to the next blank, newline or
  // backslash is skipped.
  if (base == "vskip" || base == "hskip") {
    p = skip_ws(s, p);
    while (p < s.size() && s[p] != '\\' && s[p] != ' ' && s[p] != '\t' && s[p] != '\n') ++p;
    return p;
  }
  p = optional_at(s, p).end;
  // Moves the position only when a group is found, so whitespace before ordinary text is not
  // swallowed.
  const auto group_after = [&](std::size_t& at) {
    const std::size_t q = skip_ws(s, at);
    if (q >= s.size() || s[q] != '{') return false;
    at = group_at(s, q).end;
    return true;
  };
  for (int n = 0; n < count; ++n) {
    if (!group_after(p)) break;
  }
  // Definitions may put options between the name and the body. In \newcommand{\x}[2][d]{body} the
  // loop takes {\x} and stops at the bracket, the two optional steps pass [2] and [d], and the
  // last call takes the body.
  if (base.starts_with("new") || base.starts_with("renew") || base.starts_with("provide")) {
    p = optional_at(s, p).end;
    p = optional_at(s, p).end;
    group_after(p);  // the definition body
  }
  return p;
}

std::string trimmed(std::string_view t) { return std::string(core::utf8::trim(t)); }

}  // namespace

// Expects s[i] to be the backslash. It writes the result to out and returns the index where the
// caller goes on. Tests run from specific handlers to tables to the fallback, so a name handled
// early never reaches a later table. Only the direct convert() calls add one to depth; the other
// helpers get it unchanged.
std::size_t command(std::string_view s, std::size_t i, const ConvertContext& context, Out& out, std::size_t depth) {
  if (i + 1 >= s.size()) return s.size();  // a lone trailing backslash
  if (!ascii_letter(s[i + 1])) return control_symbol(s, i, context, out);

  std::size_t p = i + 1;
  while (p < s.size() && ascii_letter(s[p])) ++p;
  // base leaves out the star and name keeps it. Most tests use base, so \section*{A} is handled
  // exactly like \section{A}.
  const std::string_view base = s.substr(i + 1, p - i - 1);
  if (p < s.size() && s[p] == '*') ++p;
  const std::string_view name = s.substr(i + 1, p - i - 1);

  for (auto [math_name, count] : kKeptAsMath) {
    if (base != math_name) continue;
    std::string m = "$\\" + std::string(base);
    const OptionalArg option = optional_at(s, p);
    if (option.text) m += "[" + std::string(*option.text) + "]";
    p = option.end;
    // Groups are copied unconverted, so \SI{5}{\metre} becomes $\SI{5}{\metre}$. If a group is
    // missing the loop stops, and the formula is closed with what was found.
    for (int n = 0; n < count; ++n) {
      const std::size_t q = skip_ws(s, p);
      if (q >= s.size() || s[q] != '{') break;
      const Arg group = group_at(s, q);
      m += "{" + std::string(group.text) + "}";
      p = group.end;
    }
    out.current += m + "$";
    return p;
  }
  if (base == "begin") return environment(s, p, context, out, depth);
  // The environment name is consumed too, so a stray \end{itemize} leaves no word behind in the
  // text.
  if (base == "end") return arg_at(s, p).end;
  for (std::size_t row = 0; row < kHeadings.size(); ++row) {
    if (base == kHeadings[row]) return heading(s, p, row, context, out, depth);
  }
  if (base == "url" || base == "nolinkurl") {
    const Arg arg = arg_at(s, p);
    out.current += "<" + trimmed(arg.text) + ">";
    return arg.end;
  }
  // No numbers are worked out for references, so the label itself is shown: \eqref{e1} gives
  // "(e1)".
  if (among(kRefs, base) || base == "eqref") {
    const Arg arg = arg_at(s, p);
    out.current += base == "eqref" ? "(" + trimmed(arg.text) + ")" : trimmed(arg.text);
    return arg.end;
  }
  if (among(kCites, base)) {
    // Two options are allowed before the keys, and both are dropped: \cite[see][p. 3]{a, b} gives
    // "[a, b]".
    p = optional_at(s, p).end;
    p = optional_at(s, p).end;
    const Arg arg = arg_at(s, p);
    std::string keys;
    std::size_t start = 0;
    // The last key has no comma, so comma is set to the text's size and start then moves one past
    // it, which ends the loop. Empty keys are left out: "a,,b" gives "a, b".
    while (start <= arg.text.size()) {
      std::size_t comma = arg.text.find(',', start);
      if (comma == std::string_view::npos) comma = arg.text.size();
      const std::string key = trimmed(arg.text.substr(start, comma - start));
      start = comma + 1;
      if (key.empty()) continue;
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    out.current += "[" + keys + "]";
    return arg.end;
  }
  if (base == "href") {
    const Arg address = arg_at(s, p);
    const Arg text = arg_at(s, address.end);
    std::string url;
    for (char c : core::utf8::trim(address.text)) {
      // A raw space would end the link target in Markdown, so inner spaces are encoded after the
      // outer ones are trimmed.
      if (c == ' ') {
        url += "%20";
      } else {
        url.push_back(c);
      }
    }
    out.current += "[" + convert_inline(text.text, context, depth) + "](" + url + ")";
    return text.end;
  }
  if (base == "emph" || base == "textit" || base == "textsl" || base == "textbf" || base == "mathbf") {
    const Arg arg = arg_at(s, p);
    const std::string text = convert_inline(arg.text, context, depth);
    const std::string_view mark = base == "textbf" || base == "mathbf" ? "**" : "*";
    // Empty text gets no marks, since bare asterisks would show up or be read as other Markdown.
    if (!text.empty()) out.current += std::string(mark) + text + std::string(mark);
    return arg.end;
  }
  if (among(kPlainText, base)) {
    const Arg arg = arg_at(s, p);
    out.current += convert_inline(arg.text, context, depth);
    return arg.end;
  }
  if (base == "texttt" || base == "path") {
    const Arg arg = arg_at(s, p);
    // A code span shows its content literally, so the argument is only unescaped and commands
    // inside it are not converted.
    out.current += code_span(unescape_text(arg.text));
    return arg.end;
  }
  if (base == "verb") {
    if (p >= s.size()) return p;
    // Whatever character follows the name is the delimiter, and the content is taken raw up to its
    // next occurrence. Without one, the span runs to the end of s.
    const char delimiter = s[p];
    const std::size_t close = s.find(delimiter, p + 1);
    const std::size_t end = close == std::string_view::npos ? s.size() : close;
    out.current += code_span(s.substr(p + 1, end - p - 1));
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  if (base == "footnote" || base == "footnotetext") {
    const Arg arg = arg_at(s, optional_at(s, p).end);
    // The note moves into the sentence in parentheses: word\footnote{n} becomes "word (n)".
    out.current += " (" + convert_inline(arg.text, context, depth) + ")";
    return arg.end;
  }
  if (base == "caption") {
    const Arg arg = arg_at(s, optional_at(s, p).end);
    out.raw("*" + convert_inline(arg.text, context, depth) + "*");
    return arg.end;
  }
  if (base == "bibitem") {
    const Arg key = arg_at(s, optional_at(s, p).end);
    // Starts a new paragraph with a list marker; the key is dropped and the text that follows
    // becomes the entry.
    out.para();
    out.current += "- ";
    return key.end;
  }
  if (base == "item") {
    p = optional_at(s, p).end;
    out.para();
    return p;
  }
  if (base == "colorbox" || base == "textcolor") {
    const Arg colour = arg_at(s, p);
    const Arg text = arg_at(s, colour.end);
    // The colour is dropped. Converting straight into out lets the text keep its own paragraph
    // breaks instead of being reduced to an inline string.
    convert(text.text, context, out, depth + 1);
    return text.end;
  }
  for (auto [skipped, count] : kSkipped) {
    if (skipped == name || skipped == base) return skip_arguments(s, p, base, count);
  }
  // Returns the position right after the name, so {\bfseries x} loses the command and keeps "x".
  if (among(kDropped, base)) return p;
  if (base == "par") {
    out.para();
    return p;
  }
  for (auto [symbol, text] : kSymbols) {
    if (symbol == base) {
      out.current += text;
      return p;
    }
  }
  // Unknown: the name vanishes, its braced arguments stay as text.
  p = optional_at(s, p).end;
  // Only groups that follow directly are taken: for \foo[x]{a}{b} {c} the option vanishes, "a" and
  // "b" are converted, and " {c}" is left to the caller.
  while (p < s.size() && s[p] == '{') {
    const Arg group = group_at(s, p);
    convert(group.text, context, out, depth + 1);
    p = group.end;
  }
  return p;
}

}  // namespace veltrani::notes::latex_import
