/*
 * Converts Markdown to LaTeX body text in two layers. Blocks splits the text into lines and
 * recognises fences, displays, headings, rules, tables, quotes and lists; whatever is left gathers
 * into paragraphs. The text inside headings, cells, items and paragraphs goes to Inline, which
 * walks code points from left to right, turns constructs it recognises into commands and passes
 * the rest to escape_text. Mathematics and unit commands are copied as LaTeX when guard::check
 * accepts them and are otherwise shown as escaped typewriter text. Quotes and lists share one
 * depth count, Inline keeps its own, and both fall back to flat escaped text at their limit.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "documents/annotate/segments.h"
#include "documents/latex_export/latex_export.h"
#include "documents/latex_export/guard.h"
#include "core/utf8.h"
#include "tools/mathml/tokens.h"
#include "tools/unicode/unicode.h"

namespace veltrani::documents::latex_export {
namespace {

using Chars = std::u32string_view;

// These environments start display mathematics by themselves, so display_math writes them without
// "\[" around them, and inline_env must swap them for a form that may stand inside a formula.
constexpr std::array<std::string_view, 14> kDisplayEnvironments = {
    "align",   "align*",   "alignat",  "alignat*",  "eqnarray", "eqnarray*", "equation",
    "equation*", "flalign", "flalign*", "gather", "gather*", "multline", "multline*"};

// groups is the number of brace arguments that must follow the command directly; an optional
// "[...]" before them is not counted.
struct UnitCommand {
  std::u32string_view word;
  int groups;
};
constexpr std::array<UnitCommand, 7> kUnitCommands = {{{U"ce", 1},
                                                       {U"SI", 2},
                                                       {U"si", 1},
                                                       {U"unit", 1},
                                                       {U"qty", 2},
                                                       {U"num", 1},
                                                       {U"ang", 1}}};

bool display_environment(std::string_view name) {
  return std::find(kDisplayEnvironments.begin(), kDisplayEnvironments.end(), name) != kDisplayEnvironments.end();
}

// Relies on the sentinels being consecutive code points, from kCloseSpan (U+E000) to
// kOpenConfusing (U+E003); a new one has to extend this range.
bool is_sentinel(char32_t c) { return c >= kCloseSpan && c <= kOpenConfusing; }

// Malformed bytes become the replacement character, so the scanner can work on whole code points
// and index them freely.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(core::utf8::decode_next(text, pos).value_or(core::utf8::kReplacement));
  return out;
}

std::string encode(Chars chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) core::utf8::append(out, c);
  return out;
}

// Copies the source bytes of what it keeps instead of encoding it again, so bytes that do not
// decode pass through unchanged.
std::string without_sentinels(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = core::utf8::decode_next(text, pos);
    if (c && is_sentinel(*c)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Verbatim text cannot hold commands: a character no font of the document
// has is written as its plain code point, "[U+1F600]".
std::string verbatim_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::utf8::decode_next(text, pos).value_or(core::utf8::kReplacement);
    if (guard::coverage(c) == guard::Coverage::None) {
      out += "[" + guard::code_point(c) + "]";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool white(char32_t c) { return core::utf8::is_white_space(c); }

Chars trim(Chars s) {
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

bool ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// The four ranges hold the printable ASCII characters other than letters, digits and the space:
// those a backslash can escape in Markdown.
bool ascii_punctuation(char32_t c) {
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') || (c >= U'{' && c <= U'~');
}

bool starts_with(Chars s, std::size_t at, Chars prefix) {
  // The first test guards the subtraction in the second, which would wrap around for a position
  // past the end.
  return at <= s.size() && s.size() - at >= prefix.size() && s.substr(at, prefix.size()) == prefix;
}

// The position of `delim` at or after `from`; a backslash and the
// character after it are passed over together unless the delimiter itself
// starts with a backslash, so an escaped delimiter never closes.
std::size_t find_closing(Chars s, std::size_t from, Chars delim) {
  // The delimiter must not be empty, since its first character is read. Searching "a\*b*" for "*"
  // passes over positions 1 and 2 together and returns 4.
  const bool skip = delim.front() != U'\\';
  for (std::size_t i = from; i < s.size();) {
    if (starts_with(s, i, delim)) return i;
    i += (skip && s[i] == U'\\') ? 2 : 1;
  }
  return Chars::npos;
}

// The position after the group that opens at `open` ("{" or "["), nested
// groups of the same kind counted and a backslash passing over the next
// character; none when it is not closed.
std::size_t group_end(Chars s, std::size_t open, char32_t opener, char32_t closer) {
  // The scan must start on the opener itself, which raises the depth to 1 before a closer can
  // lower it. For "{a{b}c}" from 0 the depth runs 1, 2, 1, 0 and the result is 7.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == U'\\') {
      ++i;
    } else if (s[i] == opener) {
      ++depth;
    } else if (s[i] == closer && --depth == 0) {
      return i + 1;
    }
  }
  return Chars::npos;
}

// The link whose text opens at `pos` and closes before `close` (the
// position after its "]"), given where the first ")" after that is.
std::optional<Link> finish_link(Chars chars, std::size_t pos, std::size_t close, std::size_t end) {
  if (close == Chars::npos || close >= chars.size() || chars[close] != U'(' || end == Chars::npos) return std::nullopt;
  Chars target = trim(chars.substr(close + 1, end - close - 1));
  // The address ends at the first white space, so in (u "title") the title is dropped and u
  // remains.
  const auto space = std::find_if(target.begin(), target.end(), white);
  const Chars url = target.substr(0, static_cast<std::size_t>(space - target.begin()));
  if (url.empty()) return std::nullopt;
  // In "[ab](u)" with pos 0, close is 4 and end is 6: the text has 4 - 0 - 2 = 2 characters and
  // scanning resumes at 7.
  return Link{std::u32string(chars.substr(pos + 1, close - pos - 2)), std::u32string(url), end + 1};
}

// Converts one span. Ordinary characters wait in pending_ and are escaped together; a recognised
// construct goes through emit, which writes the waiting text first and so keeps the source order.
// An object serves one run, since run() moves its output away, and the characters it views must
// outlive it.
class Inline {
 public:
  Inline(Chars s, int depth) : s_(s), depth_(depth) {}

  std::string run() {
    // The depth limit keeps hostile nesting from growing the call stack: the remaining text is
    // written escaped, with its markers still visible.
    if (depth_ >= kMaxDepth) return escape_text(encode(s_));
    std::size_t i = 0;
    while (i < s_.size()) i = step(i);
    // Text after the last construct is still waiting here and would be lost without this call.
    flush();
    return std::move(out_);
  }

 private:
  void plain(char32_t c) { pending_.push_back(c); }
  void flush() {
    if (pending_.empty()) return;
    out_ += escape_text(encode(pending_));
    pending_.clear();
  }
  // Takes finished LaTeX: nothing passed here is escaped again, so callers must have escaped or
  // checked it.
  void emit(std::string_view tex) {
    flush();
    out_ += tex;
  }
  // A new object is needed because the remembered misses and bracket positions hold for one
  // character sequence and not for a slice of it.
  std::string nested(Chars content) const { return Inline(content, depth_ + 1).run(); }
  std::string escaped(Chars construct) const { return "\\texttt{" + escape_text(encode(construct)) + "}"; }

  // find_closing, remembering each delimiter's miss: a line of unclosed
  // openings then costs one scan per delimiter instead of one per opening.
  // A later search is known to miss when its start lies on the path of the
  // missed one (an even run of backslashes before it).
  std::size_t find(std::size_t from, Chars delim) {
    const bool skip = delim.front() != U'\\';
    for (const auto& miss : misses_) {
      if (miss.first == delim && miss.second <= from && (!skip || on_path(miss.second, from))) return Chars::npos;
    }
    const std::size_t at = find_closing(s_, from, delim);
    // The delimiter is copied because emphasis() passes a view of a local array that is gone when
    // it returns.
    if (at == Chars::npos) misses_.emplace_back(std::u32string(delim), from);
    return at;
  }
  // link_at, with every "[" matched in one pass the first time a link is
  // looked for, so that unclosed brackets cost no scan each.
  std::optional<Link> link(std::size_t pos) {
    // The table below comes from a scan that starts at 0 and skips escaped characters. A bracket
    // that this scan would have passed over has no entry in it, so it is matched separately.
    if (!on_path(0, pos)) return link_at(s_, pos);
    // An empty table means that it is not built yet; a built one has an entry for each character,
    // and the span holds at least the bracket being looked up.
    if (closes_.empty()) {
      closes_.assign(s_.size(), Chars::npos);
      std::vector<std::size_t> open;
      for (std::size_t k = 0; k < s_.size(); ++k) {
        if (s_[k] == U'\\') {
          ++k;
        } else if (s_[k] == U'[') {
          open.push_back(k);
        } else if (s_[k] == U']' && !open.empty()) {
          // A "]" pairs with the innermost open bracket, as in group_end: for "[a [b] c]" the
          // entry at 3 is 6 and the entry at 0 is 9. Brackets left on the stack keep npos.
          closes_[open.back()] = k + 1;
          open.pop_back();
        }
      }
    }
    const std::size_t close = closes_[pos];
    if (close == Chars::npos || close >= s_.size() || s_[close] != U'(') return std::nullopt;
    std::size_t end = Chars::npos;
    // After a search for ")" has failed from some position, a search from there or later must fail
    // too. The starting value npos lets the first search through.
    if (close + 1 < no_paren_from_) {
      end = s_.find(U')', close + 1);
      if (end == Chars::npos) no_paren_from_ = close + 1;
    }
    return finish_link(s_, pos, close, end);
  }

  // Tells whether a scan that begins at start and skips escaped pairs stops on from. The character
  // before a run of backslashes, escaped or not, leaves the scan at the head of the run, so its
  // parity decides: after two backslashes a "*" is reached, after one it is skipped.
  bool on_path(std::size_t start, std::size_t from) const {
    std::size_t run = 0;
    for (std::size_t k = from; k > start && s_[k - 1] == U'\\'; --k) ++run;
    return run % 2 == 0;
  }

  // Handles the construct at `i` and returns where scanning resumes.
  std::size_t step(std::size_t i) {
    const char32_t c = s_[i];
    const bool has_next = i + 1 < s_.size();
    // The zero at the end of the span matches none of the markers compared with it below.
    const char32_t next = has_next ? s_[i + 1] : 0;
    // A case returns once it has consumed a construct. Breaking out means that none was found: the
    // character is kept as plain text and scanning goes on right after it, so a stray opener does
    // not swallow what follows.
    switch (c) {
      case U'$':
        if (auto after = math(i)) return *after;
        break;
      case U'`':
        if (auto after = code(i)) return *after;
        break;
      case U'\\':
        return backslash(i);
      case U'*':
      case U'_':
        if (next == c) {
          const std::size_t close = find(i + 2, s_.substr(i, 2));
          // Empty content is refused, so "****" does not turn into an empty \textbf.
          if (close != Chars::npos && close > i + 2) {
            emit("\\textbf{" + nested(s_.substr(i + 2, close - i - 2)) + "}");
            return close + 2;
          }
        }
        // For a doubled marker without a closer, emphasis() declines as well, and the second
        // marker gets its own turn: "**a*" gives a plain "*" followed by \emph{a}.
        if (auto after = emphasis(i)) return *after;
        break;
      case U'~':
        if (next == U'~') {
          const std::size_t close = find(i + 2, U"~~");
          if (close != Chars::npos && close > i + 2) {
            // Struck text loses its tildes and is kept without a command: "~~a~~" comes out as
            // "a".
            emit(nested(s_.substr(i + 2, close - i - 2)));
            return close + 2;
          }
        }
        break;
      case U'!':
        if (next == U'[') {
          if (auto found = link(i + 1)) {
            // An image is written as a link to its address; with an empty description the link
            // would have nothing to show, hence the word "image".
            const Chars text = trim(found->text).empty() ? Chars(U"image") : Chars(found->text);
            emit("\\emph{Figure:} \\href{" + escape_url(without_sentinels(encode(found->url))) + "}{" + nested(text) + "}");
            return found->after;
          }
        }
        break;
      case U'<':
        if (auto after = web_address(i)) return *after;
        break;
      case U'[':
        if (auto found = link(i)) {
          // Sentinels are removed from the address, where they would become part of it, but stay
          // in the link text, which can carry a highlight.
          emit("\\href{" + escape_url(without_sentinels(encode(found->url))) + "}{" + nested(found->text) + "}");
          return found->after;
        }
        break;
      default:
        break;
    }
    plain(c);
    return i + 1;
  }

  std::optional<std::size_t> math(std::size_t i) {
    // Two dollars are tried as a display first. If that finds no closer or no content, step()
    // writes one dollar as text and the second is tried as a single opener.
    const std::size_t len = (i + 1 < s_.size() && s_[i + 1] == U'$') ? 2 : 1;
    const Chars delim = s_.substr(i, len);
    const std::size_t close = find(i + len, delim);
    if (close == Chars::npos || close == i + len) return std::nullopt;
    const std::string content = encode(s_.substr(i + len, close - i - len));
    // Refused mathematics is shown with its dollar signs, so the reader still sees the source of
    // the formula.
    if (!guard::check(content, false)) {
      emit(escaped(s_.substr(i, close + len - i)));
    } else if (len == 2) {
      emit("\\[" + inline_env(encode(trim(s_.substr(i + len, close - i - len)))) + "\\]");
    } else {
      emit("$" + inline_env(content) + "$");
    }
    return close + len;
  }

  // The closer is searched as a run as long as the opening one, so "``a`b``" holds the code a`b.
  // If it is missing, step() writes one backtick and tries again with a run shorter by one.
  std::optional<std::size_t> code(std::size_t i) {
    std::size_t run = i;
    while (run < s_.size() && s_[run] == U'`') ++run;
    const Chars fence = s_.substr(i, run - i);
    const std::size_t close = find(run, fence);
    if (close == Chars::npos) return std::nullopt;
    emit("\\texttt{" + escape_text(without_sentinels(encode(trim(s_.substr(run, close - run))))) + "}");
    return close + fence.size();
  }

  // The order matters: mathematics and unit commands are tried before the plain escape. An
  // unclosed "\(" therefore falls through to the punctuation rule and leaves "(".
  std::size_t backslash(std::size_t i) {
    if (i + 1 >= s_.size()) {
      plain(U'\\');
      return i + 1;
    }
    const char32_t next = s_[i + 1];
    if (next == U'(' || next == U'[') {
      const Chars closer = next == U'(' ? Chars(U"\\)") : Chars(U"\\]");
      const std::size_t close = find(i + 2, closer);
      if (close != Chars::npos) {
        const std::string content = encode(s_.substr(i + 2, close - i - 2));
        if (guard::check(content, false)) {
          emit(encode(s_.substr(i, 2)) + inline_env(content) + encode(closer));
        } else {
          emit(escaped(s_.substr(i, close + 2 - i)));
        }
        return close + 2;
      }
    } else if (ascii_letter(next)) {
      if (auto after = unit_command(i)) return *after;
    }
    if (ascii_punctuation(next)) {
      // Both characters are consumed, so an escaped "*" or "$" is not seen by step() and cannot
      // open a construct.
      plain(next);
      return i + 2;
    }
    // Before a letter, digit or space the backslash is itself text; the character after it is
    // scanned normally.
    plain(U'\\');
    return i + 1;
  }

  // \ce, \SI and the other chemistry and unit commands, copied when their
  // arguments pass the guard.
  std::optional<std::size_t> unit_command(std::size_t i) {
    std::size_t end = i + 1;
    while (end < s_.size() && ascii_letter(s_[end])) ++end;
    // The word takes in all letters that follow, so a longer name that merely begins with "ce" is
    // not taken for \ce.
    const Chars word = s_.substr(i + 1, end - i - 1);
    auto command = std::find_if(kUnitCommands.begin(), kUnitCommands.end(),
                                [&](const UnitCommand& u) { return u.word == word; });
    if (command == kUnitCommands.end()) return std::nullopt;
    std::size_t pos = end;
    // An optional bracket runs to the first "]", without nesting. Returning nullopt here or below
    // leaves the backslash as text and has written nothing yet.
    if (pos < s_.size() && s_[pos] == U'[') {
      const std::size_t close = s_.find(U']', pos + 1);
      if (close == Chars::npos) return std::nullopt;
      pos = close + 1;
    }
    for (int g = 0; g < command->groups; ++g) {
      // The groups must follow without a space: \SI{5}{m} is accepted, while \SI{5} {m} is not.
      if (pos >= s_.size() || s_[pos] != U'{') return std::nullopt;
      pos = group_end(s_, pos, U'{', U'}');
      if (pos == Chars::npos) return std::nullopt;
    }
    // The checked text starts after the command name and covers the optional bracket as well as
    // the groups.
    if (guard::check(encode(s_.substr(end, pos - end)), true)) {
      emit(encode(s_.substr(i, pos - i)));
    } else {
      emit(escaped(s_.substr(i, pos - i)));
    }
    return pos;
  }

  std::optional<std::size_t> web_address(std::size_t i) {
    const std::size_t close = find(i + 1, U">");
    if (close == Chars::npos) return std::nullopt;
    const Chars url = s_.substr(i + 1, close - i - 1);
    // The scheme is compared exactly, in lower case; other text in angle brackets, such as <b>,
    // stays as text.
    if (!starts_with(url, 0, U"http://") && !starts_with(url, 0, U"https://")) return std::nullopt;
    if (std::any_of(url.begin(), url.end(), white)) return std::nullopt;
    emit("\\url{" + escape_url(without_sentinels(encode(url))) + "}");
    return close + 1;
  }

  std::optional<std::size_t> emphasis(std::size_t i) {
    const char32_t d = s_[i];
    // An underscore inside a word is no marker, so snake_case_name keeps its underscores; the
    // closing side is checked in the same way below. "*" has no such rule.
    if (d == U'_' && i > 0 && tools::unicode::is_alphanumeric(s_[i - 1])) return std::nullopt;
    // Since the next character differs from the marker, a closer found later has at least one
    // character before it, and no test for empty content is needed.
    if (i + 1 >= s_.size() || white(s_[i + 1]) || s_[i + 1] == d) return std::nullopt;
    // The trailing zero ends the string for the conversion to a view, whose length is then 1.
    const char32_t delim[] = {d, 0};
    const std::size_t close = find(i + 1, delim);
    if (close == Chars::npos || white(s_[close - 1])) return std::nullopt;
    if (d == U'_' && close + 1 < s_.size() && tools::unicode::is_alphanumeric(s_[close + 1])) return std::nullopt;
    emit("\\emph{" + nested(s_.substr(i + 1, close - i - 1)) + "}");
    return close + 1;
  }

  Chars s_;
  int depth_;
  std::string out_;
  std::u32string pending_;
  // A delimiter together with the position from which a search for it failed.
  std::vector<std::pair<std::u32string, std::size_t>> misses_;
  // For a matched "[", the position after its "]"; npos elsewhere.
  std::vector<std::size_t> closes_;
  std::size_t no_paren_from_ = Chars::npos;
};

std::string inline_at(std::string_view span, int depth) {
  // The decoded string needs a name: Inline views it during the whole run.
  const std::u32string chars = decode(span);
  return Inline(chars, depth).run();
}

std::string_view trim_bytes(std::string_view s) { return core::utf8::trim(s); }
std::string_view trim_start(std::string_view s) { return core::utf8::trim_start(s); }

// The line must open with "|" and hold at least one "-". Colons are accepted, but table() sets its
// columns to the left whatever they say.
bool is_table_separator(std::string_view line) {
  const std::string_view t = trim_bytes(line);
  if (t.empty() || t.front() != '|' || t.find('-') == std::string_view::npos) return false;
  return t.find_first_not_of("|-: ") == std::string_view::npos;
}

std::string table_row(const std::vector<std::string>& cells, std::size_t columns) {
  std::string out;
  // A row shorter than columns gets separators with nothing after them, which TeX reads as empty
  // cells.
  for (std::size_t c = 0; c < columns; ++c) {
    if (c) out += " & ";
    if (c < cells.size()) out += inline_at(cells[c], 0);
  }
  return out + " \\\\\n";
}

std::string paragraph(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    // Two trailing spaces or a backslash ask for a line break. The last line has nothing to break
    // from and gets none.
    const bool hard = !last && (line.ends_with("  ") || line.ends_with("\\"));
    if (hard && line.ends_with("\\") && !line.ends_with("\\\\")) line.remove_suffix(1);
    if (i) out += '\n';
    // Lines are converted one at a time, so a bold span opened on one line cannot close on the
    // next.
    out += inline_at(trim_bytes(line), 0);
    if (hard) out += " \\\\";
  }
  return out;
}

// Declared ahead because Blocks::list hands its lines to it.
std::string list_at(const std::vector<std::string_view>& lines, int depth);

// Text that has reached the nesting limit: kept, escaped, unstructured.
std::string flattened(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (auto line : lines) {
    if (!joined.empty()) joined += ' ';
    joined += trim_bytes(line);
  }
  return escape_text(joined);
}

// Splits a text into lines and turns them into finished blocks in source order. step() handles
// what starts at a line and returns the first line not consumed. Paragraph lines wait in para_, so
// a block must call flush() before it is added, or it would overtake the text above it. The lines
// are views: the text must outlive the object.
class Blocks {
 public:
  Blocks(std::string_view text, int depth) : depth_(depth) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) {
        lines_.push_back(text.substr(start));
        break;
      }
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
      start = end + 1;
    }
  }

  std::string run() {
    std::size_t i = 0;
    while (i < lines_.size()) i = step(i);
    flush();
    std::string out;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      if (b) out += "\n\n";
      out += blocks_[b];
    }
    return out;
  }

 private:
  void flush() {
    if (para_.empty()) return;
    blocks_.push_back(paragraph(para_));
    para_.clear();
  }

  // The tests run from specific to general and the first match wins, so a line accepted both as a
  // rule and as a list item becomes a rule.
  std::size_t step(std::size_t i) {
    const std::string_view line = lines_[i];
    const std::string_view t = trim_start(line);
    if (t.size() > 2 && (t.starts_with("```") || t.starts_with("~~~"))) return fence(i, t.substr(0, 3));
    if (t.size() >= 2 && (t.starts_with("$$") || t.starts_with("\\["))) return display(i, t);
    if (auto level = heading_level(t)) {
      flush();
      // Skips the hashes and the space after them. Trailing hashes go too, so "## A ##" has the
      // title "A".
      std::string_view title = trim_bytes(t.substr(*level + 1));
      while (!title.empty() && title.back() == '#') title.remove_suffix(1);
      title = trim_bytes(title);
      // LaTeX has five levels here for six in Markdown, so the fifth and the sixth share
      // \subparagraph. The star added below leaves the heading unnumbered.
      static constexpr std::array<std::string_view, 6> kCommands = {"section",   "subsection",   "subsubsection",
                                                                     "paragraph", "subparagraph", "subparagraph"};
      blocks_.push_back("\\" + std::string(kCommands[*level - 1]) + "*{" + inline_at(title, 0) + "}");
      return i + 1;
    }
    if (annotate::is_rule(line)) {
      flush();
      blocks_.emplace_back("\\par\\noindent\\rule{\\linewidth}{0.4pt}\\par");
      return i + 1;
    }
    // A line with a leading bar opens a table when a separator line follows; otherwise it can
    // still end up as paragraph text.
    if (t.starts_with('|') && i + 1 < lines_.size() && is_table_separator(lines_[i + 1])) return table(i);
    if (t.starts_with('>')) return quote(i);
    if (list_marker(line)) return list(i);
    if (t.empty()) {
      flush();
    } else {
      // The line is kept untrimmed because paragraph() reads its trailing spaces as a line break.
      para_.push_back(line);
    }
    return i + 1;
  }

  static std::optional<std::size_t> heading_level(std::string_view t) {
    std::size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    // A space must follow the hashes, so "#tag" and a lone "#" are no headings.
    if (n < 1 || n > 6 || n >= t.size() || t[n] != ' ') return std::nullopt;
    return n;
  }

  std::size_t fence(std::size_t i, std::string_view marker) {
    flush();
    std::string code;
    std::size_t j = i + 1;
    for (; j < lines_.size(); ++j) {
      // A line that merely starts with the three marker characters closes the block. Without one,
      // the code runs to the end of the text.
      if (trim_start(lines_[j]).starts_with(marker)) break;
      if (j > i + 1) code += '\n';
      code += lines_[j];
    }
    // Highlight sentinels never reach verbatim text.
    code = verbatim_marks(without_sentinels(code));
    // This text inside the code would end the environment early. The space goes in after the four
    // characters of "\end", and the broken sequence is not matched again.
    for (std::size_t at = code.find("\\end{verbatim}"); at != std::string::npos;
         at = code.find("\\end{verbatim}", at + 1)) {
      code.insert(at + 4, " ");
    }
    blocks_.push_back("\\begin{verbatim}\n" + code + "\n\\end{verbatim}");
    return j < lines_.size() ? j + 1 : j;
  }

  std::size_t display(std::size_t i, std::string_view t) {
    flush();
    const std::string_view close = t.starts_with("$$") ? "$$" : "\\]";
    const std::string_view rest = t.substr(2);
    std::string math;
    std::size_t next = i + 1;
    if (auto at = rest.find(close); at != std::string_view::npos) {
      math = rest.substr(0, at);
      // Both closers are two bytes long. Text behind one on the same line opens the next
      // paragraph.
      const std::string_view after = trim_bytes(rest.substr(at + 2));
      blocks_.push_back(display_math(math));
      if (!after.empty()) para_.push_back(after);
      return next;
    }
    math = rest;
    // The display continues over the following lines up to the closer, or to the end of the text
    // if there is none.
    for (; next < lines_.size(); ++next) {
      const std::string_view line = lines_[next];
      const auto at = line.find(close);
      math += '\n';
      if (at != std::string_view::npos) {
        math += line.substr(0, at);
        ++next;
        break;
      }
      math += line;
    }
    blocks_.push_back(display_math(math));
    return next;
  }

  std::size_t table(std::size_t i) {
    flush();
    std::vector<std::vector<std::string>> rows;
    rows.push_back(table_cells(lines_[i]));
    // Starts after the header and the separator line, which step() has already checked.
    std::size_t j = i + 2;
    for (; j < lines_.size(); ++j) {
      const std::string_view t = trim_start(lines_[j]);
      if (t.empty() || t.front() != '|') break;
      rows.push_back(table_cells(lines_[j]));
    }
    std::size_t columns = 1;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    // Filling short rows costs columns x rows bytes, which a wide row over
    // many short ones turns into gigabytes: a table whose filler would pass
    // its own source leaves its short rows short, as LaTeX allows.
    std::size_t source = 0;
    for (std::size_t k = i; k < j; ++k) source += lines_[k].size() + 1;
    std::size_t filler = 0;
    // A missing cell costs the three bytes of " & ". For "|a|b|", "|-|-|" and "|c|" the source is
    // 6 + 6 + 4 = 16 bytes and the filler 3, so the last row is padded.
    for (const auto& row : rows) filler += (columns - row.size()) * 3;
    const bool pad = filler <= source;
    std::string out = "\\begin{center}\n\\begin{tabular}{" + std::string(columns, 'l') + "}\n\\hline\n";
    out += table_row(rows[0], pad ? columns : rows[0].size());
    out += "\\hline\n";
    for (std::size_t r = 1; r < rows.size(); ++r) out += table_row(rows[r], pad ? columns : rows[r].size());
    out += "\\hline\n\\end{tabular}\n\\end{center}";
    blocks_.push_back(std::move(out));
    return j;
  }

  std::size_t quote(std::size_t i) {
    flush();
    std::string inner;
    std::vector<std::string_view> taken;
    std::size_t j = i;
    for (; j < lines_.size(); ++j) {
      std::string_view t = trim_start(lines_[j]);
      if (t.empty() || t.front() != '>') break;
      t.remove_prefix(1);
      // One space after ">" belongs to the marker; further ones stay, since they can indent a
      // nested list.
      if (t.starts_with(' ')) t.remove_prefix(1);
      if (j > i) inner += '\n';
      inner += t;
      taken.push_back(t);
    }
    // Depths 0 to 3 open an environment, which gives kMaxListDepth levels; from depth 4 on the
    // text is flattened.
    if (depth_ + 1 >= kMaxListDepth + 1) {
      blocks_.push_back(flattened(taken));
    } else {
      // The inner object views inner, which lives until its run is over.
      blocks_.push_back("\\begin{quote}\n" + Blocks(inner, depth_ + 1).run() + "\n\\end{quote}");
    }
    return j;
  }

  std::size_t list(std::size_t i) {
    flush();
    std::vector<std::string_view> taken{lines_[i]};
    std::size_t j = i + 1;
    for (; j < lines_.size(); ++j) {
      const std::string_view line = lines_[j];
      // Items and lines indented with a space belong to the list; a blank line ends it.
      if (list_marker(line) || (line.starts_with(' ') && !trim_bytes(line).empty())) {
        taken.push_back(line);
      } else {
        break;
      }
    }
    // Passing depth_ makes the surrounding quotes count towards the limit that LaTeX sets for
    // lists.
    blocks_.push_back(list_at(taken, depth_));
    return j;
  }

  std::vector<std::string_view> lines_;
  std::vector<std::string_view> para_;
  std::vector<std::string> blocks_;
  // The number of quotes around this text.
  int depth_;
};

// Drops leading white space while it fits within `budget` bytes.
std::string_view dedent(std::string_view line, std::size_t budget) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    auto c = core::utf8::decode_next(line, next);
    // The end of the character is compared with the budget, so a multi-byte space that would cross
    // it is kept whole.
    if (!c || !white(*c) || next > budget) break;
    pos = next;
  }
  return line.substr(pos);
}

// Builds one list level and calls itself for nested lines. The smallest marker indentation is the
// base of the level; markers up to one byte deeper are siblings and the rest belongs to the item
// above. In "- a" followed by "  - b" the base is 0, so b, at 2, is dedented to "- b" and forms a
// list inside a.
std::string list_at(const std::vector<std::string_view>& lines, int depth) {
  if (depth >= kMaxListDepth) return flattened(lines);
  std::size_t base = std::string_view::npos;
  for (auto line : lines) {
    if (auto m = list_marker(line)) base = std::min(base, m->indent);
  }
  if (base == std::string_view::npos) return flattened(lines);
  // The first line decides the environment for the whole level, even if later markers are of the
  // other kind.
  const auto first = list_marker(lines.front());
  const std::string_view env = first && first->ordered ? "enumerate" : "itemize";

  struct Item {
    std::string_view text;
    std::vector<std::string_view> sub;
  };
  std::vector<Item> items;
  for (auto line : lines) {
    auto m = list_marker(line);
    if (m && m->indent <= base + 1) {
      items.push_back({m->text, {}});
    } else if (!items.empty()) {
      items.back().sub.push_back(dedent(line, base + 2));
    }
  }
  std::string out = "\\begin{" + std::string(env) + "}\n";
  for (const auto& item : items) {
    std::string text(item.text);
    std::size_t k = 0;
    // Lines before the first nested marker continue the text of the item; from that marker on,
    // everything goes to the nested list.
    for (; k < item.sub.size() && !list_marker(item.sub[k]); ++k) {
      text += ' ';
      text += trim_bytes(item.sub[k]);
    }
    out += "\\item " + inline_at(text, 0) + "\n";
    if (k < item.sub.size()) {
      const std::vector<std::string_view> nested(item.sub.begin() + static_cast<std::ptrdiff_t>(k), item.sub.end());
      out += list_at(nested, depth + 1) + "\n";
    }
  }
  return out + "\\end{" + std::string(env) + "}";
}

}  // namespace

std::string md_to_tex(std::string_view markdown) { return Blocks(markdown, 0).run(); }

std::string inline_tex(std::string_view span) { return inline_at(span, 0); }

// Writes plain text so that TeX prints it instead of acting on it. The braces after commands such
// as \textbackslash keep a following letter or space from being absorbed by the command name.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::utf8::decode_next(text, pos).value_or(core::utf8::kReplacement);
    switch (c) {
      case U'#': case U'$': case U'%': case U'&': case U'_': case U'{': case U'}':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      // \ensuremath makes the sign work both in running text and inside a formula.
      case U'<': case U'>': case U'|':
        out += "\\ensuremath{";
        out += static_cast<char>(c);
        out += '}';
        continue;
      case U'\\': out += "\\textbackslash{}"; continue;
      case U'^': out += "\\textasciicircum{}"; continue;
      case U'~': out += "\\textasciitilde{}"; continue;
      case U'\u00A0': out += '~'; continue;
      case U'\u00B0': out += "\\textdegree{}"; continue;
      case U'\u00C5': case U'\u212B': out += "\\AA{}"; continue;
      case U'\u2212': out += "\\ensuremath{-}"; continue;
      case U'\u2013': case U'\u2014': case U'\u2018': case U'\u2019': case U'\u201C': case U'\u201D':
      case U'\u2022': case U'\u2026': case U'\u20AC':
        out.append(text.substr(start, pos - start));
        continue;
      default:
        break;
    }
    // ASCII not handled above and the Latin letters up to U+017F are copied. The micro,
    // multiplication and division signs (B5, D7, F7) lie in that range too, but go on to the
    // symbol lookup.
    if (c < 0x80 || (c >= 0xA1 && c <= 0x17F && c != 0xB5 && c != 0xD7 && c != 0xF7)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    auto symbol = tools::mathml::symbol(c);
    if (symbol && !symbol->empty() && symbol->front() == '\\' && !symbol->starts_with("\\text") &&
        *symbol != "\\degree") {
      out += "\\ensuremath{";
      out += *symbol;
      // Sentinels are exempt: they have to survive the conversion as highlight boundaries.
      out += '}';
    } else if (guard::coverage(c) == guard::Coverage::None && !is_sentinel(c)) {
      // Shown rather than dropped; the braces keep a "[" from reading as
      // the optional argument of an \item or a "\\" before it.
      out += "{[}" + guard::code_point(c) + "{]}";
    } else {
      core::utf8::append(out, c);
    }
  }
  return out;
}

std::string escape_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (std::size_t pos = 0; pos < url.size();) {
    const std::size_t start = pos;
    const char32_t code = core::utf8::decode_next(url, pos).value_or(core::utf8::kReplacement);
    if (guard::coverage(code) != guard::Coverage::Default) {
      // Inside the CJK environment such a character stays active and
      // breaks the link's reading; its percent-encoded bytes name the same
      // address.
      for (char byte : url.substr(start, pos - start)) {
        out += '%';
        out += kHex[static_cast<unsigned char>(byte) >> 4];
        out += kHex[static_cast<unsigned char>(byte) & 0xF];
      }
      continue;
    }
    const char c = url[start];
    if (pos - start > 1) {
      out.append(url.substr(start, pos - start));
      continue;
    }
    switch (c) {
      // Characters with a meaning to TeX, and the space, are written as their byte in hexadecimal:
      // a space (0x20) becomes %20.
      case ' ': case '$': case '\\': case '^': case '{': case '}':
        out += '%';
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
        break;
      case '#': case '%':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string neutralized_block(std::string_view math) {
  std::string flat(math);
  // With the newlines turned into spaces, a blank line in the source cannot start a new paragraph
  // inside the \texttt argument.
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return "\\par\\noindent\\texttt{" + escape_text(flat) + "}\\par";
}

namespace {

// A blank line ends a paragraph, which TeX refuses inside mathematics; an
// empty display is refused too ("Missing $ inserted").
bool breaks_display(std::string_view math) {
  if (math.empty()) return true;
  std::size_t at = math.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t next = math.find('\n', at + 1);
    // A blank line lies between two newlines, so the text after the last one needs no test. In
    // "a\n \nb" the stretch between the newlines trims to nothing and the result is true.
    if (next == std::string_view::npos) break;
    if (trim_bytes(math.substr(at + 1, next - at - 1)).empty()) return true;
    at = next;
  }
  return false;
}

// The environment a display text opens, when it is one of the top-level
// ones and the text closes it at its very end: (name, content between).
std::optional<std::pair<std::string_view, std::string_view>> top_level(std::string_view t) {
  if (!t.starts_with("\\begin{")) return std::nullopt;
  // 7 is the length of "\begin{". The content returned still includes the closing "\end{...}",
  // which both callers look for and cut off themselves.
  const std::size_t close = t.find('}', 7);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = t.substr(7, close - 7);
  if (!display_environment(name)) return std::nullopt;
  return std::pair{name, t.substr(close + 1)};
}

}  // namespace

// Wraps a display in "\[" and "\]" unless the text is itself a display environment, which LaTeX
// does not allow inside them. Text that fails the guard or would break the display is shown as
// typewriter text.
std::string display_math(std::string_view math) {
  const std::string_view t = trim_bytes(math);
  if (auto env = top_level(t)) {
    const std::string end = "\\end{" + std::string(env->first) + "}";
    const std::string_view body = env->second;
    // The text must end with the \end of the environment it opens. The guard sees only what lies
    // between the two, so the wrapper need not be on its list.
    if (body.ends_with(end) && guard::check(body.substr(0, body.size() - end.size()), false) &&
        !breaks_display(body.substr(0, body.size() - end.size()))) {
      return std::string(t);
    }
    return neutralized_block(t);
  }
  if (guard::check(t, false) && !breaks_display(t)) return "\\[\n" + std::string(t) + "\n\\]";
  return neutralized_block("$$" + std::string(t) + "$$");
}

// A display environment is not allowed inside "$...$" or "\[...\]", so it is exchanged for its
// inner counterpart: \begin{align*}a&=b\end{align*} becomes the same content in aligned. Other
// content is returned unchanged.
std::string inline_env(std::string_view content) {
  const std::string_view t = trim_bytes(content);
  auto env = top_level(t);
  if (!env) return std::string(content);
  const std::string end = "\\end{" + std::string(env->first) + "}";
  if (!env->second.ends_with(end)) return std::string(content);
  const std::string_view inner = env->second.substr(0, env->second.size() - end.size());
  std::string_view base = env->first;
  if (base.ends_with('*')) base.remove_suffix(1);
  std::string_view replacement = "aligned";
  // An equation adds nothing but the display itself, so its content is enough.
  if (base == "equation") return std::string(trim_bytes(inner));
  if (base == "gather") replacement = "gathered";
  // The column count that alignat takes is the first group of inner, so it moves along to
  // alignedat, which expects it too.
  if (base == "alignat") replacement = "alignedat";
  return "\\begin{" + std::string(replacement) + "}" + std::string(inner) + "\\end{" + std::string(replacement) + "}";
}

std::optional<ListMarker> list_marker(std::string_view line) {
  const std::string_view rest = trim_start(line);
  const std::size_t indent = line.size() - rest.size();
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    return ListMarker{indent, false, rest.substr(2)};
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // At least two characters must follow the digits' start position, the delimiter and a space, so
  // both reads below stay in range. In "12. x" digits is 2 and the text starts at 4.
  if (digits < 1 || digits > 9 || digits + 1 >= rest.size()) return std::nullopt;
  if ((rest[digits] != '.' && rest[digits] != ')') || rest[digits + 1] != ' ') return std::nullopt;
  // The number itself is not kept; enumerate counts by itself.
  return ListMarker{indent, true, rest.substr(digits + 2)};
}

std::string list_tex(const std::vector<std::string_view>& lines) { return list_at(lines, 0); }

std::vector<std::string> table_cells(std::string_view row) {
  std::string_view t = trim_bytes(row);
  while (t.starts_with('|')) t.remove_prefix(1);
  // All leading bars go but a single trailing one, so "|a||" yields "a" and an empty cell.
  if (t.ends_with('|')) t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size()) {
      // An escaped bar loses its backslash and becomes cell text: "a\|b|c" gives "a|b" and "c".
      // Other escapes keep theirs for the inline conversion to read.
      if (t[i + 1] != '|') cell += '\\';
      cell += t[++i];
    } else if (t[i] == '|') {
      cells.emplace_back(trim_bytes(cell));
      cell.clear();
    } else {
      cell += t[i];
    }
  }
  // The last cell has no bar after it. Adding it here also means that a row yields at least one
  // cell, even when empty.
  cells.emplace_back(trim_bytes(cell));
  return cells;
}

// Matches one link without the tables that Inline::link keeps; both share finish_link, so they
// agree on what a target may look like.
std::optional<Link> link_at(std::u32string_view chars, std::size_t pos) {
  if (pos >= chars.size() || chars[pos] != U'[') return std::nullopt;
  const std::size_t close = group_end(chars, pos, U'[', U']');
  if (close == Chars::npos || close >= chars.size() || chars[close] != U'(') return std::nullopt;
  return finish_link(chars, pos, close, chars.find(U')', close + 1));
}

}  // namespace veltrani::documents::latex_export
