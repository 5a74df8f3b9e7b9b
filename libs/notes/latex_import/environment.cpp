// Environments: display mathematics, code blocks, lists, tables, quotations,
// theorem-like blocks, the bibliography, dropped and passed-through ones.
#include <algorithm>
#include <array>

#include "notes/latex_import/latex_import.h"
#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::notes::latex_import {
namespace {

// Converts one LaTeX environment to Markdown. environment reads the name, finds the matching end
// marker and chooses a converter by name. Mathematics other than "math", code, lists, tables and
// quotations become raw blocks, while theorem-like and unrecognised environments convert straight
// into the caller's Out. Lists and tables cut their body with split_top, then convert the pieces
// in buffers of their own, so nothing leaks into the open paragraph. Nested calls pass a growing
// depth, which lets convert stop the recursion.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Compares whole names. Whether a star matters depends on what the caller passes, the full name or
// the one from base_of.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Looked up by full name, which is why starred forms have their own entries. These keep their
// begin and end markers inside the "$$" block.
constexpr std::array<std::string_view, 9> kMathKept = {"align",  "align*",  "alignat",  "alignat*", "gather",
                                                       "gather*", "aligned", "gathered", "split"};
constexpr std::array<std::string_view, 5> kCode = {"verbatim", "verbatim*", "Verbatim", "lstlisting", "minted"};
constexpr std::array<std::string_view, 6> kTables = {"tabu", "array", "tabular", "tabularx", "tabulary", "longtable"};
// Looked up without the star; the name itself, capitalized, becomes the bold label.
constexpr std::array<std::string_view, 17> kTheoremLike = {
    "theorem", "lemma",   "proposition", "corollary", "definition", "example", "remark", "proof", "exercise",
    "problem", "solution", "note",       "claim",     "conjecture", "axiom",   "notation", "abstract"};
// Nothing is written for these, but environment still returns the offset past their end marker, so
// their contents vanish.
constexpr std::array<std::string_view, 5> kDroppedEnvs = {"tikzpicture", "pgfpicture", "picture", "comment",
                                                          "titlepage"};

// Strips trailing stars, "align*" to "align". The result is a view into the caller's name.
std::string_view base_of(std::string_view name) {
  while (!name.empty() && name.back() == '*') name.remove_suffix(1);
  return name;
}

// Returns views into block without their line feeds, so block must outlive them. There is at least
// one line, even for an empty block.
std::vector<std::string_view> lines_of(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = block.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(block.substr(start));
      return lines;
    }
    lines.push_back(block.substr(start, lf - start));
    start = lf + 1;
  }
}

// Converts into a fresh buffer and closes its last paragraph, so the caller gets finished blocks
// to indent or prefix.
std::vector<std::string> blocks_of(std::string_view body, const ConvertContext& context, std::size_t depth) {
  Out fresh;
  convert(body, context, fresh, depth + 1);
  fresh.para();
  return std::move(fresh.blocks);
}

// The body is copied without conversion, after its options are dropped: for minted,
// "[linenos]{python}\nx\n" becomes "x" between two fences.
std::string code_block(std::string_view body, std::string_view name) {
  std::size_t p = optional_at(body, 0).end;
  // minted has its language in a group after the options; for the other names a leading brace is
  // part of the code.
  if (name == "minted") {
    const std::size_t q = skip_ws(body, p);
    if (q < body.size() && body[q] == '{') p = group_at(body, q).end;
  }
  std::string_view code = body.substr(p);
  // Drops just the line break after the opening marker, so further blank lines and the indentation
  // of the first code line stay.
  if (code.starts_with('\n')) code.remove_prefix(1);
  code = core::utf8::trim_end(code);
  // Code that contains "```" would end a backtick fence early, so it gets tildes.
  const std::string_view fence = code.find("```") != std::string_view::npos ? "~~~~" : "```";
  std::string block(fence);
  block += '\n';
  block += code;
  block += '\n';
  block += fence;
  return block;
}

std::string quotation(std::string_view body, const ConvertContext& context, std::size_t depth) {
  std::string whole;
  for (const std::string& block : blocks_of(body, context, depth)) {
    // A bare ">" between blocks keeps them in one quotation: the blocks "a" and "b" give ">
    // a\n>\n> b".
    if (!whole.empty()) whole += "\n>\n";
    bool first = true;
    for (std::string_view line : lines_of(block)) {
      if (!first) whole += '\n';
      first = false;
      whole += "> ";
      whole += line;
    }
  }
  return whole;
}

// The bracketed note goes in parentheses after the label, so a theorem with the note Euler starts
// "**Theorem (Euler).**". For a proof the note replaces the label.
void labelled(std::string_view body, std::string_view base, const ConvertContext& context, Out& out,
              std::size_t depth) {
  const OptionalArg note = optional_at(body, 0);
  const std::string label = capitalize(base);
  std::string head;
  if (!note.text) {
    head = "**" + label + ".**";
  } else if (base == "proof") {
    head = "**" + convert_inline(*note.text, context, depth) + ".**";
  } else {
    head = "**" + label + " (" + convert_inline(*note.text, context, depth) + ").**";
  }
  out.para();
  // Written into current and not as a raw block, so the first paragraph of the body continues on
  // the same line as the label.
  out.current += head + " ";
  convert(body.substr(note.end), context, out, depth + 1);
  out.para();
}

// Keeps the contents and drops the arguments of the wrapper, which would otherwise show up as
// text.
void pass_through(std::string_view body, std::string_view base, const ConvertContext& context, Out& out,
                  std::size_t depth) {
  std::size_t p = optional_at(body, 0).end;
  // The number of groups to drop: "{r}{5cm}" after wrapfigure takes two, the width of a minipage
  // one.
  int groups = base == "wrapfigure" ? 2 : (base == "subfigure" || base == "multicols" || base == "minipage") ? 1 : 0;
  for (; groups > 0; --groups) {
    const std::size_t q = skip_ws(body, p);
    // A missing group ends the loop, and what stands there is treated as contents.
    if (q >= body.size() || body[q] != '{') break;
    p = group_at(body, q).end;
  }
  out.para();
  convert(body.substr(p), context, out, depth + 1);
  out.para();
}

// A bare bar would end the Markdown table cell.
std::string replace_bars(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == '|') out += "\\|";
    else out.push_back(c);
  }
  return out;
}

// `s[p]` follows a rule command: drop its trim option and column range.
std::size_t rule_arguments(std::string_view s, std::size_t p) {
  // For "(lr){2-3}" this passes the parentheses and the next test the group. An unclosed
  // parenthesis takes the rest of the text.
  if (p < s.size() && s[p] == '(') {
    const std::size_t close = s.find(')', p);
    p = close == std::string_view::npos ? s.size() : close + 1;
  }
  if (p < s.size() && s[p] == '{') p = group_at(s, p).end;
  return p;
}

// Puts a space in place of each match so that its neighbours do not run together.
std::string replace_word(std::string_view s, std::string_view word, bool with_arguments) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(word, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.push_back(' ');
    start = at + word.size();
    if (with_arguments) start = rule_arguments(s, start);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

// Expects p just after "\begin" and returns the offset where scanning resumes. Without a group for
// the name it writes nothing and returns p.
std::size_t environment(std::string_view s, std::size_t p, const ConvertContext& context, Out& out,
                        std::size_t depth) {
  const std::size_t q = skip_ws(s, p);
  if (q >= s.size() || s[q] != '{') return p;
  const Arg group = group_at(s, q);
  // Trimmed before the markers are built, so they are searched for without inner spaces.
  const std::string name(core::utf8::trim(group.text));
  const std::string open = "\\begin{" + name + "}";
  const std::string close = "\\end{" + name + "}";

  // These defaults stand when no matching end marker is found: the body then runs to the end of
  // the input.
  std::size_t body_end = s.size();
  std::size_t end = s.size();
  std::size_t count = 1;
  std::size_t at = group.end;
  // Kept between rounds, so the text ahead is not searched again for an opening marker at each end
  // marker.
  std::size_t next_open = s.find(open, at);
  while (true) {
    const std::size_t c = s.find(close, at);
    if (c == std::string_view::npos) break;
    if (next_open != std::string_view::npos && next_open < at) next_open = s.find(open, at);
    // An opening marker of the same name before the next end marker is a nested one. For a list
    // inside a list the count goes 1, 2, 1, 0, and the second end marker closes the outer list.
    if (next_open != std::string_view::npos && next_open < c) {
      ++count;
      at = next_open + open.size();
      next_open = s.find(open, at);
      continue;
    }
    at = c + close.size();
    if (--count == 0) {
      body_end = c;
      end = at;
      break;
    }
  }
  const std::string_view body = s.substr(group.end, body_end - std::min(group.end, body_end));
  const std::string_view base = base_of(name);

  // The one mathematical environment that stays inside the sentence, so it goes to current and not
  // to raw.
  if (name == "math") {
    out.current += "$" + clean_math(body) + "$";
  } else if (name == "equation" || name == "equation*" || name == "displaymath") {
    out.raw("$$\n" + clean_math(body) + "\n$$");
  } else if (among(kMathKept, std::string_view(name))) {
    // The original name, star included, is written back around the cleaned formula.
    out.raw("$$\n\\begin{" + name + "}" + clean_math(body) + "\\end{" + name + "}\n$$");
  } else if (among(kCode, std::string_view(name))) {
    out.raw(code_block(body, name));
  } else if (name == "comment") {
  } else if (base == "flalign") {
    // The environment is rewritten under another name inside "$$"; base covers the starred form
    // too.
    out.raw("$$\n\\begin{aligned}" + clean_math(body) + "\\end{aligned}\n$$");
  } else if (base == "multline") {
    out.raw("$$\n\\begin{gathered}" + clean_math(body) + "\\end{gathered}\n$$");
  } else if (base == "eqnarray") {
    // The column string gives the three columns of eqnarray: right, centred, left.
    out.raw("$$\n\\begin{array}{rcl}" + clean_math(body) + "\\end{array}\n$$");
  } else if (base == "itemize" || base == "enumerate" || base == "description") {
    out.raw(list_block(body, name, context, depth));
  } else if (among(kTables, base)) {
    const std::string table = table_block(body, name, context, depth);
    // raw would close the open paragraph even for an empty table, so it is not called then.
    if (!table.empty()) out.raw(table);
  } else if (base == "quote" || base == "quotation" || base == "verse") {
    out.raw(quotation(body, context, depth));
  } else if (among(kTheoremLike, base)) {
    labelled(body, base, context, out, depth);
  } else if (among(kDroppedEnvs, base)) {
  } else if (base == "thebibliography") {
    // The first argument is the width sample for the labels, not an entry, and is skipped.
    const Arg widest = arg_at(body, 0);
    out.raw("## References");
    convert(body.substr(widest.end), context, out, depth + 1);
    out.para();
  } else {
    pass_through(body, base, context, out, depth);
  }
  return end;
}

// Renders the items as lines joined by line feeds. Nested lists arrive already converted as blocks
// and are indented under their item.
std::string list_block(std::string_view body, std::string_view name, const ConvertContext& context,
                       std::size_t depth) {
  const std::vector<std::string_view> pieces = split_top(body, "\\item");
  const bool numbered = base_of(name) == "enumerate";
  std::vector<std::string> lines;
  // pieces[0] is what stands before the first "\item" and is left out, so n is also the item's
  // number.
  for (std::size_t n = 1; n < pieces.size(); ++n) {
    const std::string_view item = pieces[n];
    const std::string marker = numbered ? std::to_string(n) + "." : "-";
    // As wide as the marker and its space, three for "1." and four for "10.", so that later lines
    // still belong to the item.
    const std::string indent(marker.size() + 1, ' ');
    const OptionalArg option = optional_at(item, 0);
    std::string label = option.text ? convert_inline(*option.text, context, depth) : std::string();
    const std::vector<std::string> blocks = blocks_of(item.substr(option.end), context, depth);
    // An item without contents still gets its line, which keeps the numbering in step.
    if (blocks.empty()) {
      lines.push_back(label.empty() ? marker : marker + " **" + label + "**");
      continue;
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const std::vector<std::string_view> block_lines = lines_of(blocks[b]);
      for (std::size_t l = 0; l < block_lines.size(); ++l) {
        const std::string_view line = block_lines[l];
        if (b == 0 && l == 0) {
          std::string first = label.empty() ? marker + " " : marker + " **" + label + "** ";
          first += line;
          // Trims the space after the marker when the first line is empty.
          first.resize(core::utf8::trim_end(first).size());
          lines.push_back(std::move(first));
          continue;
        }
        // A later paragraph needs a blank line before it, or Markdown would join it to the
        // previous one. A block that starts with a space, a dash or a digit, as a nested list
        // does, follows directly: "1. a" and then "   - b".
        if (b > 0 && l == 0 && !line.empty() && line.front() != ' ' && line.front() != '-' &&
            !ascii_digit(line.front())) {
          lines.emplace_back();  // a new paragraph inside the item
        }
        lines.push_back(indent + std::string(line));
      }
    }
  }
  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result += '\n';
    result += lines[i];
  }
  return result;
}

// The first row that is not blank becomes the header. The result is empty when no such row exists.
std::string table_block(std::string_view body, std::string_view name, const ConvertContext& context,
                        std::size_t depth) {
  const std::string_view base = base_of(name);
  std::size_t after_width = 0;
  // These two take the table width before the position option and the column group.
  if (base == "tabularx" || base == "tabulary") after_width = arg_at(body, 0).end;
  std::size_t start = after_width;
  const std::size_t q = skip_ws(body, optional_at(body, after_width).end);
  if (q < body.size() && body[q] == '{') start = group_at(body, q).end;

  std::vector<std::vector<std::string>> rows;
  std::size_t columns = 0;
  for (std::string_view row : split_top(body.substr(start), "\\\\")) {
    // The spacing in "\\[2pt]" follows the row break, so it lands at the start of the next row's
    // piece.
    row = row.substr(optional_at(row, 0).end);
    std::vector<std::string> cells;
    bool all_blank = true;
    for (std::string_view cell : split_top(row, "&")) {
      // Rules go before conversion and bars are escaped after it, so bars the conversion produced
      // are covered as well.
      std::string text = replace_bars(convert_inline(strip_rules(cell), context, depth));
      if (!core::utf8::trim(text).empty()) all_blank = false;
      cells.push_back(std::move(text));
    }
    // Drops rows that held nothing but rules, such as the piece after the last row break before
    // "\bottomrule".
    if (all_blank) continue;
    columns = std::max(columns, cells.size());
    rows.push_back(std::move(cells));
  }
  if (rows.empty()) return {};
  // Filling short rows costs columns x rows bytes, which a wide row over
  // many short ones turns into gigabytes: a table whose filler would pass
  // its own source leaves its short rows short (readers fill them in). The
  // header row keeps every column, since the delimiter row must match it.
  std::size_t filler = 0;
  // Each missing cell costs the three bytes of " | ": with 4 columns, a row of 2 cells adds 6.
  // columns is the longest row, so the subtraction cannot go below zero.
  for (std::size_t r = 1; r < rows.size(); ++r) filler += (columns - rows[r].size()) * 3;
  const bool pad = filler <= body.size();
  const auto line = [&](std::vector<std::string>& cells, bool full) {
    if (full) cells.resize(columns);
    std::string text = "| ";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) text += " | ";
      text += cells[c];
    }
    return text + " |";
  };
  std::string result = line(rows[0], true);
  result += "\n|";
  // With the bar written before it, two columns give "| --- | --- |".
  for (std::size_t c = 0; c < columns; ++c) result += " --- |";
  for (std::size_t r = 1; r < rows.size(); ++r) result += "\n" + line(rows[r], pad);
  return result;
}

// Rule commands stand in front of a row's first cell, because the row was cut at the row break
// before them. They have to go before the cell is converted and tested for blankness.
std::string strip_rules(std::string_view cell) {
  std::string text(cell);
  for (std::string_view rule : {"\\hline", "\\toprule", "\\midrule", "\\bottomrule", "\\endhead", "\\endfirsthead",
                                "\\endfoot", "\\endlastfoot"}) {
    if (text.find(rule) != std::string::npos) text = replace_word(text, rule, false);
  }
  // These two name a column range, which must go with the command or "2-3" would appear in the
  // cell.
  for (std::string_view rule : {"\\cline", "\\cmidrule"}) {
    if (text.find(rule) != std::string::npos) text = replace_word(text, rule, true);
  }
  return text;
}

// Cuts s at separators outside braces, "$" formulas and nested environments. The pieces are views
// into s without the separator. There is at least one piece: with no separator found, it is the
// whole of s.
std::vector<std::string_view> split_top(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> pieces;
  const bool command_separator = separator.starts_with('\\');
  // A separator that ends in a letter must not match the start of a longer command, so "\item"
  // does not cut at "\itemsep".
  const bool letter_end = !separator.empty() && ascii_letter(separator.back());
  long braces = 0;
  long environments = 0;
  bool math = false;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool top = braces == 0 && !math && environments == 0;
    if (c == '\\') {
      if (command_separator && top && s.substr(i).starts_with(separator) &&
          !(letter_end && i + separator.size() < s.size() && ascii_letter(s[i + separator.size()]))) {
        pieces.push_back(s.substr(start, i - start));
        i += separator.size();
        start = i;
        continue;
      }
      // Counting nested environments leaves the "\item" of an inner list, or the "&" of an inner
      // table, inside the outer piece.
      if (s.substr(i).starts_with("\\begin{")) ++environments;
      else if (s.substr(i).starts_with("\\end{")) --environments;
      // Skips the escaped character too, so "\&" does not cut and "\$" or "\{" leave the state
      // alone.
      i += 2;
      continue;
    }
    if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (c == '$') {
      // Between dollar signs nothing cuts, so an "&" in a formula stays in its cell.
      math = !math;
    } else if (!command_separator && top && s.substr(i).starts_with(separator)) {
      pieces.push_back(s.substr(start, i - start));
      i += separator.size();
      start = i;
      continue;
    }
    ++i;
  }
  pieces.push_back(s.substr(std::min(start, s.size())));
  return pieces;
}

// Upper-cases the first character as a whole, however many bytes it has, and copies the rest:
// "theorem" becomes "Theorem".
std::string capitalize(std::string_view t) {
  if (t.empty()) return {};
  const auto first = tools::unicode::first_char(t);
  return tools::unicode::to_upper(t.substr(0, first.bytes)) + std::string(t.substr(first.bytes));
}

}  // namespace veltrani::notes::latex_import
