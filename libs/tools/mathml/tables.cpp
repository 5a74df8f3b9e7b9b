// Tables, fenced groups, styles and spaces of the MathML converter.
#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "core/utf8.h"
#include "tools/mathml/chars.h"
#include "tools/mathml/mathml.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::mathml {
namespace {

using xml::Element;

// Relations that make a table an aligned equation, tested in this order.
constexpr std::array<std::string_view, 23> kAlignRelations = {
    "=",        "<",          ">",       "\\le",  "\\ge",        "\\ne",
    "\\approx", "\\equiv",    "\\sim",   "\\cong", "\\propto",    "\\to",
    "\\rightarrow", "\\longrightarrow", "\\Rightarrow", "\\Leftrightarrow", "\\rightleftharpoons", "\\leftarrow",
    "\\implies", "\\ll",      "\\gg",    "\\simeq", "\\iff"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A cell opening with a relation that is the whole cell or is not followed
// by a letter ("\left" is no "\le").
bool starts_with_relation(std::string_view cell) {
  // Leading white space is ignored, so an indented "= 1" still counts as opening with a relation.
  cell = core::utf8::trim_start(cell);
  for (std::string_view rel : kAlignRelations) {
    if (!cell.starts_with(rel)) continue;
    // A failed match moves on to the next relation and does not end the search. "\leftarrow b"
    // starts with "\le" followed by a letter, is refused there, and is accepted later as
    // "\leftarrow".
    if (cell.size() == rel.size() || !ascii_letter(cell[rel.size()])) return true;
  }
  return false;
}

// Joins the half-open range from `from` up to but not including `to`; an empty range gives an
// empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.append(sep);
    out += parts[i];
  }
  return out;
}

// Anything but "right" and "left", unknown words included, is centred.
char align_letter(std::string_view value) {
  if (value == "right") return 'r';
  if (value == "left") return 'l';
  return 'c';
}

// The letter of column `i`: the first mtr's cell attribute, else the
// table's own list (its last entry for columns past its end).
char column_letter(const Element& table, std::size_t i) {
  for (const Element& row : table.elements()) {
    // Labelled rows and rows without cells are passed over. The first row that has cells is the
    // only one consulted, so alignments set on cells further down have no effect.
    if (row.name != "mtr" || row.child("mtd") == nullptr) continue;
    std::size_t at = 0;
    for (const Element& cell : row.elements()) {
      if (cell.name != "mtd") continue;
      // The count goes up for mtd cells only, so other children do not shift the columns.
      if (at++ != i) continue;
      if (auto align = cell.attr("columnalign")) return align_letter(*align);
      // The cell exists but sets no alignment, so the table's own list decides.
      break;
    }
    break;
  }
  auto own = table.attr("columnalign");
  if (!own) return 'c';
  const auto entries = unicode::split_white_space(*own);
  if (entries.empty()) return 'c';
  // For "left right" and three columns the indexes are 0, 1 and 1, which gives "lrr".
  return align_letter(entries[std::min(i, entries.size() - 1)]);
}

// The width of an mspace in em, if it reads as a number with a unit.
std::optional<float> width_in_em(std::string_view w) {
  constexpr std::pair<std::string_view, float> kUnits[] = {{"em", 1.0f}, {"ex", 0.45f}, {"px", 0.0625f}, {"pt", 0.1f}};
  for (const auto& [unit, factor] : kUnits) {
    if (!w.ends_with(unit)) continue;
    std::string_view number = core::utf8::trim(w.substr(0, w.size() - unit.size()));
    // `from_chars` does not accept a leading plus sign, so "+1.5" has to lose it first.
    if (number.starts_with('+')) number.remove_prefix(1);
    // Ordinary decimal notation only: no "inf", "nan" or hexadecimal.
    if (number.empty() || number.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return std::nullopt;
    float value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The number must be used up entirely: for "1.2.3" reading stops after "1.2" and the width is
    // refused.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return unit == "pt" ? value / 10.0f : value * factor;
  }
  return std::nullopt;
}

}  // namespace

// Cells are rendered first, because the choice between a bare matrix, an aligned equation and an
// array depends on their finished LaTeX.
std::string mtable(const Element& el, const MathContext& ctx, bool fenced) {
  std::vector<std::vector<std::string>> rows;
  for (const Element& row : el.elements()) {
    if (row.name != "mtr" && row.name != "mlabeledtr") continue;
    std::vector<std::string> cells;
    bool label = row.name == "mlabeledtr";
    for (const Element& cell : row.elements()) {
      if (cell.name != "mtd") continue;
      // The first cell of a labelled row is the equation number and is left out.
      if (label) {
        label = false;
        continue;
      }
      cells.push_back(tidy(convert_children(cell, ctx)));
    }
    // `all_of` is true for an empty list, so a row without cells is dropped together with rows of
    // blank ones.
    if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); })) continue;
    rows.push_back(std::move(cells));
  }
  if (rows.empty()) return {};

  auto body = [&](auto&& render_row) {
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) out += " \\\\ ";
      out += render_row(rows[r]);
    }
    return out;
  };
  auto plain_row = [](const std::vector<std::string>& cells) { return join(cells, 0, cells.size(), " & "); };

  if (fenced) return "\\begin{matrix}" + body(plain_row) + "\\end{matrix}";

  // A relation in the first column alone does not count, since there would be nothing to its left
  // to align.
  const bool aligned = std::any_of(rows.begin(), rows.end(), [](const std::vector<std::string>& cells) {
    return cells.size() >= 2 && std::any_of(cells.begin() + 1, cells.end(), starts_with_relation);
  });
  if (aligned) {
    auto aligned_row = [](const std::vector<std::string>& cells) {
      const auto j = static_cast<std::size_t>(std::find_if(cells.begin(), cells.end(), starts_with_relation) - cells.begin());
      if (j > 0 && j < cells.size()) {
        // Cells on either side of the relation are joined by spaces, so the row has a single "&"
        // however many cells it had: "a", "=", "b" gives "a &= b".
        return tidy(join(cells, 0, j, " ")) + " &" + tidy(join(cells, j, cells.size(), " "));
      }
      // Rows that open with a relation or have none go entirely to the right of the alignment
      // point.
      return "& " + tidy(join(cells, 0, cells.size(), " "));
    };
    return "\\begin{aligned}" + body(aligned_row) + "\\end{aligned}";
  }

  // The widest row sets the number of letters. Shorter rows are not padded, as LaTeX accepts rows
  // that end early.
  std::size_t columns = 1;
  for (const auto& cells : rows) columns = std::max(columns, cells.size());
  std::string letters;
  for (std::size_t i = 0; i < columns; ++i) letters += column_letter(el, i);
  return "\\begin{array}{" + letters + "}" + body(plain_row) + "\\end{array}";
}

std::string mfenced(const Element& el, const MathContext& ctx) {
  const std::string open(el.attr("open").value_or("("));
  // The default stands in for an absent attribute only; an empty one stays empty and becomes the
  // invisible delimiter.
  const std::string close(el.attr("close").value_or(")"));
  std::vector<std::string> separators;
  for_each_char(el.attr("separators").value_or(","), [&](char32_t c) {
    if (!core::utf8::is_white_space(c)) separators.push_back(utf8_of(c));
  });
  std::string inner;
  std::size_t i = 0;
  for (const Element& child : el.elements()) {
    if (i >= 1 && !separators.empty()) {
      // Before child `i` comes separator `i - 1`, or the last one when the list is too short.
      push(inner, symbol_or_escaped(separators[std::min(i - 1, separators.size() - 1)]));
      inner += ' ';
    }
    if (child.name == "mtable") {
      // The matrix is empty or starts with a backslash, so it needs no joining space.
      inner += mtable(child, ctx, true);
    } else {
      push(inner, tidy(convert(child, ctx)));
    }
    ++i;
  }
  std::string out = "\\left" + fence_latex(open, true);
  // `push` puts a space between a fence such as \lfloor and a letter after it.
  push(out, tidy(inner));
  return out + "\\right" + fence_latex(close, false);
}

std::string mstyle(const Element& el, const MathContext& ctx) {
  // The variant is set on a copy, so it ends with this element and does not reach its siblings.
  MathContext inner_ctx = ctx;
  if (auto variant = el.attr("mathvariant")) inner_ctx.variant = std::string(*variant);
  std::string inner = tidy(convert_children(el, inner_ctx));
  // The outer braces keep \displaystyle from affecting what follows.
  if (el.attr("displaystyle") == "true") return "{\\displaystyle " + inner + "}";
  return inner;
}

std::string mspace(const Element& el) {
  // Any linebreak attribute, whatever its value, wins over the width.
  if (el.attr("linebreak")) return " ";
  const std::string_view w = core::utf8::trim(el.attr("width").value_or(""));
  if (w == "thinmathspace" || w == "verythinmathspace" || w == "veryverythinmathspace" || w == "mediummathspace") {
    return "\\,";
  }
  if (w == "thickmathspace") return "\\:";
  if (w == "verythickmathspace" || w == "veryverythickmathspace") return "\\;";
  if (char_count(w) < 2) return "\\ ";
  const auto em = width_in_em(w);
  if (!em) return "\\ ";
  if (*em <= 0) return {};
  // The limits are exclusive, so 0.25em already falls to the next wider space.
  if (*em < 0.25f) return "\\,";
  if (*em < 0.35f) return "\\:";
  if (*em < 0.75f) return "\\;";
  if (*em < 1.5f) return "\\quad ";
  return "\\qquad ";
}

}  // namespace veltrani::tools::mathml
