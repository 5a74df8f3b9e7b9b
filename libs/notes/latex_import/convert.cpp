// The document step, the output buffer, the scanner and the argument readers.
#include <array>

#include "notes/latex_import/latex_import.h"
#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::notes::latex_import {
namespace {

// Turns the LaTeX body into Markdown blocks separated by blank lines. convert_document takes the
// title from the preamble and the top heading level from the body, then convert scans the source
// left to right. Plain runs go to an Out as text, a backslash goes to command, and a braced group
// recurses into the same Out. Out gathers the open paragraph in current and finished blocks in
// blocks, so a last para() is needed before the blocks are read. The argument readers return views
// into the source with the offset where scanning resumes, so the source must outlive them.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Ordered from the highest level down, because convert_document takes the first row found in the
// body as its top level.
constexpr std::array<std::string_view, 7> kSectioning = {"part",      "chapter",       "section",     "subsection",
                                                         "subsubsection", "paragraph", "subparagraph"};

// First occurrence of `word` not followed by an ASCII letter, or npos.
std::size_t find_word(std::string_view s, std::string_view word) {
  std::size_t at = s.find(word);
  while (at != std::string_view::npos) {
    const std::size_t after = at + word.size();
    // The letter check keeps a longer command from matching: in "\titlepage\title" the hit at 0 is
    // followed by "p", so the one at 10 is returned. A match at the very end of the text counts.
    if (after >= s.size() || !ascii_letter(s[after])) return at;
    at = s.find(word, at + 1);
  }
  return std::string_view::npos;
}

// Replaces from left to right without rescanning what it inserted. The search advances by the
// length of `from`, so `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(s, start);
  s = std::move(out);
}

bool blank(std::string_view t) { return core::utf8::trim(t).empty(); }

}  // namespace

// Whitespace collapses here, when the paragraph closes, so callers may append spaces freely. Empty
// text adds no block, which makes repeated calls harmless.
void Out::para() {
  std::string collapsed = tools::unicode::collapse_white_space(current);
  current.clear();
  if (!collapsed.empty()) blocks.push_back(std::move(collapsed));
}

// Closes the open paragraph first so that the new block lands after it. The text is stored as it
// is, keeping the line breaks of code and display mathematics. Blank text still ends the paragraph
// but adds no block.
void Out::raw(std::string_view t) {
  para();
  if (!blank(t)) blocks.emplace_back(t);
}

// A single line feed becomes a space and a blank line ends the paragraph: "one\ntwo\n\nthree\n"
// finishes the block "one two" and leaves "three " open in current.
void Out::text(std::string_view t) {
  bool pending = false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t lf = t.find('\n', start);
    const bool last = lf == std::string_view::npos;
    const std::string_view piece = t.substr(start, last ? std::string_view::npos : lf - start);
    if (first) {
      // The first piece continues whatever line current already holds, so even when blank it is no
      // paragraph break.
      current.append(piece);
      first = false;
    } else if (blank(piece) && !last) {
      // Several blank lines set the same flag and make one break. The last piece is not counted as
      // a blank line, since the next call may continue it.
      pending = true;
    } else {
      if (pending) {
        para();
        pending = false;
      } else {
        current.push_back(' ');
      }
      current.append(piece);
    }
    if (last) break;
    start = lf + 1;
  }
}

// Without a preamble there is no title, and the highest sectioning command in the body becomes the
// first heading level.
std::string convert_document(std::optional<std::string_view> preamble, std::string_view body) {
  std::optional<std::string_view> title;
  if (preamble) {
    const std::size_t at = find_word(*preamble, "\\title");
    if (at != std::string_view::npos) {
      // 6 is the length of "\title"; a short title in brackets is passed over before the group is
      // read.
      std::size_t p = optional_at(*preamble, at + 6).end;
      p = skip_ws(*preamble, p);
      if (p < preamble->size() && (*preamble)[p] == '{') title = group_at(*preamble, p).text;
    }
  }
  ConvertContext context;
  // An empty "\title{}" still counts as a title: no heading is written for it, yet the sections
  // move down one level.
  context.has_title = title.has_value();
  for (std::size_t row = 0; row < kSectioning.size(); ++row) {
    // The leading backslash keeps "\section" from matching inside "\subsection", and a starred
    // form matches because "*" is not a letter.
    if (find_word(body, "\\" + std::string(kSectioning[row])) != std::string_view::npos) {
      context.top_level = row;
      break;
    }
  }
  Out out;
  if (title) {
    const std::string heading = convert_inline(*title, context, 0);
    if (!heading.empty()) out.raw("# " + heading);
  }
  convert(body, context, out, 0);
  // convert leaves its last paragraph open, and without this call that text would be lost.
  out.para();
  std::string result;
  for (std::size_t i = 0; i < out.blocks.size(); ++i) {
    if (i > 0) result += "\n\n";
    result += out.blocks[i];
  }
  result.push_back('\n');
  return result;
}

void convert(std::string_view s, const ConvertContext& context, Out& out, std::size_t depth) {
  if (depth > kConvertDepth) {
    // Past the depth limit the recursion ends. Command marks and braces become spaces rather than
    // vanish, so neighbouring words stay apart: "\emph{deep} x" comes out as "emph deep x".
    std::string flat(s);
    for (char& c : flat) {
      if (c == '\\' || c == '{' || c == '}') c = ' ';
    }
    out.text(flat);
    return;
  }
  // Start of the plain text not yet sent to out; s[run, i) holds no special character.
  std::size_t run = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t to) {
    if (to <= run) return;
    const std::string_view piece = s.substr(run, to - run);
    // typography copies the piece, so text without a dash or quote mark skips it.
    if (piece.find_first_of("-`'") == std::string_view::npos) {
      out.text(piece);
    } else {
      out.text(typography(piece));
    }
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c != '$' && c != '&' && c != '\\' && c != '{' && c != '}' && c != '~') {
      ++i;
      continue;
    }
    // Pending text must go out before the special character is handled, or the output would change
    // order.
    flush(i);
    // Tested before the single "$", which would otherwise read "$$" as an empty inline formula.
    // Without a closing "$$" the formula runs to the end of the input.
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '$') {
      const std::size_t close = s.find("$$", i + 2);
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      out.raw("$$\n" + clean_math(s.substr(i + 2, end - i - 2)) + "\n$$");
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else if (c == '$') {
      // A backslash is stepped over together with its next character, so "\$" does not close the
      // formula in "$a \$ b$".
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '$') j += s[j] == '\\' ? 2 : 1;
      // A backslash as the last character moves j one past the end, hence the clamp.
      const std::size_t end = std::min(j, s.size());
      // Goes straight into current: the formula stays in its sentence and its dashes miss
      // typography.
      out.current += "$" + clean_math(s.substr(i + 1, end - i - 1)) + "$";
      i = std::min(end + 1, s.size());
    } else if (c == '&' || c == '~') {
      out.current.push_back(' ');
      ++i;
    } else if (c == '\\') {
      i = command(s, i, context, out, depth);
    } else if (c == '{') {
      const Arg group = group_at(s, i);
      // The contents go to the same Out, so a group drops its braces without breaking the
      // paragraph.
      convert(group.text, context, out, depth + 1);
      i = group.end;
    } else {
      ++i;  // a stray closing brace
    }
    run = i;
  }
  flush(s.size());
}

// Converts into a buffer of its own, leaving the caller's open paragraph untouched. Paragraph
// breaks inside the argument turn into single spaces.
std::string convert_inline(std::string_view s, const ConvertContext& context, std::size_t depth) {
  Out fresh;
  convert(s, context, fresh, depth + 1);
  fresh.para();
  std::string result;
  for (std::size_t i = 0; i < fresh.blocks.size(); ++i) {
    if (i > 0) result.push_back(' ');
    result += fresh.blocks[i];
  }
  return result;
}

std::size_t skip_ws(std::string_view s, std::size_t p) {
  while (p < s.size()) {
    const char c = s[p];
    if (c == ' ' || c == '\t') {
      ++p;
      continue;
    }
    if (c != '\n') break;
    // Looks past the spaces and tabs after a line feed; a second line feed there means a blank
    // line, and p stays on the first one.
    std::size_t q = p + 1;
    while (q < s.size() && (s[q] == ' ' || s[q] == '\t')) ++q;
    if (q < s.size() && s[q] == '\n') break;  // a paragraph break is never consumed
    ++p;
  }
  return p;
}

// Expects s[p] to be the opening brace. The text excludes the outer braces and end lies just after
// the closing one. An unclosed group takes the rest of the input: "{never {closed}" gives "never
// {closed}" and end 15.
Arg group_at(std::string_view s, std::size_t p) {
  std::size_t depth = 0;
  std::size_t i = p;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return {s.substr(p + 1, i - p - 1), i + 1};
    }
    ++i;
  }
  return {p + 1 <= s.size() ? s.substr(p + 1) : std::string_view(), s.size()};
}

// Reads one argument as TeX does: a control sequence, a group without its braces, or a single
// character.
Arg arg_at(std::string_view s, std::size_t p) {
  p = skip_ws(s, p);
  if (p >= s.size()) return {std::string_view(), s.size()};
  if (s[p] == '\\') {
    std::size_t q = p + 1;
    if (q < s.size() && ascii_letter(s[q])) {
      while (q < s.size() && ascii_letter(s[q])) ++q;
    } else if (q < s.size()) {
      ++q;
    }
    return {s.substr(p, q - p), q};
  }
  if (s[p] == '{') return group_at(s, p);
  // Measured in bytes of a whole character, so a multi-byte letter is not cut in half.
  const std::size_t bytes = tools::unicode::first_char(s.substr(p)).bytes;
  return {s.substr(p, bytes), p + bytes};
}

// With no complete bracket pair, end is the original p and not the position after the whitespace,
// so the caller loses nothing. Brackets inside braces do not count: " [a[b]{]}c] rest" yields
// "a[b]{]}c" and end 11.
OptionalArg optional_at(std::string_view s, std::size_t p) {
  const std::size_t q = skip_ws(s, p);
  if (q >= s.size() || s[q] != '[') return {std::nullopt, p};
  std::size_t brackets = 0;
  std::size_t braces = 0;
  for (std::size_t i = q; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      // A stray closing brace must not wrap the unsigned count, which would hide the closing
      // bracket.
      if (braces > 0) --braces;
    } else if (c == '[' && braces == 0) {
      ++brackets;
    } else if (c == ']' && braces == 0) {
      if (--brackets == 0) return {s.substr(q + 1, i - q - 1), i + 1};
    }
  }
  return {std::nullopt, p};
}

std::string typography(std::string_view t) {
  std::string s(t);
  // The longest dash goes first; otherwise "---" would become an en dash and a hyphen. "----"
  // gives an em dash and a hyphen.
  replace_all(s, "---", "\u2014");
  replace_all(s, "--", "\u2013");
  replace_all(s, "``", "\u201C");
  replace_all(s, "''", "\u201D");
  return s;
}

std::string unescape_text(std::string_view t) {
  std::string s(t);
  // "\textbackslash" comes last, so the backslash it produces is not taken for the start of
  // another escape: "\textbackslash%" ends as "\%".
  for (auto [from, to] : std::array<std::pair<std::string_view, std::string_view>, 8>{{{"\\_", "_"},
                                                                                        {"\\%", "%"},
                                                                                        {"\\&", "&"},
                                                                                        {"\\#", "#"},
                                                                                        {"\\{", "{"},
                                                                                        {"\\}", "}"},
                                                                                        {"\\$", "$"},
                                                                                        {"\\textbackslash", "\\"}}}) {
    replace_all(s, from, to);
  }
  return s;
}

std::string code_span(std::string_view t) {
  // A backtick in the text would end a single-backtick span, so the fence doubles: "a`b" becomes
  // "``a`b``".
  const std::string_view fence = t.find('`') != std::string_view::npos ? "``" : "`";
  std::string out(fence);
  out += t;
  out += fence;
  return out;
}

// Removes "\label" with its group and trims the ends; the rest of the formula is kept, so "
// a\label{x}b \labelx " becomes "ab \labelx".
std::string clean_math(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  std::size_t start = 0;
  while (true) {
    std::size_t at = m.find("\\label", start);
    while (at != std::string_view::npos && at + 6 < m.size() && ascii_letter(m[at + 6])) at = m.find("\\label", at + 1);
    if (at == std::string_view::npos) break;
    out.append(m.substr(start, at - start));
    // Without a group after it, just the word "\label" is dropped.
    std::size_t next = at + 6;
    const std::size_t q = skip_ws(m, next);
    if (q < m.size() && m[q] == '{') next = group_at(m, q).end;
    start = next;
  }
  out.append(m.substr(start));
  return std::string(core::utf8::trim(out));
}

}  // namespace veltrani::notes::latex_import
