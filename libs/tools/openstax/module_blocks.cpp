// The two handlers of the module walk that build whole blocks: pipe tables
// and block quotes.
#include <algorithm>
#include <optional>

#include "core/utf8.h"
#include "tools/openstax/walker.h"

namespace veltrani::tools::openstax::walk {
namespace {

using Row = std::vector<std::string>;

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kHorizontalBar = "\u2015";

// Gathers a table's caption (the first title or caption met) and its head
// and body rows; anything else, and everything inside it, is ignored.
void collect_table(const xml::Element& element, std::optional<std::string>& caption, std::vector<Row>& head,
                   std::vector<Row>& body, bool in_head) {
  for (const auto& child : element.elements()) {
    const std::string_view name = child.name;
    if (name == "row") {
      Row row;
      for (const auto& entry : child.elements()) {
        if (entry.name != "entry") continue;
        std::string cell = inline_text(entry.children);
        replace_all(cell, "|", "\\|");
        row.push_back(std::move(cell));
      }
      (in_head ? head : body).push_back(std::move(row));
    } else if (name == "title" || name == "caption") {
      if (!caption) caption = inline_text(child.children);
    } else if (name == "thead") {
      collect_table(child, caption, head, body, true);
    } else if (name == "tbody" || name == "tfoot" || name == "tgroup") {
      collect_table(child, caption, head, body, in_head);
    }
  }
}

std::string table_line(Row row, std::size_t columns) {
  row.resize(columns);
  std::string line = "| ";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += " | ";
    line += row[i];
  }
  return line + " |";
}

// A closing line that starts with a dash ("―Author") becomes "— Author".
void mark_attribution(Block& last) {
  std::size_t index = 0;
  std::size_t position = 0;
  for (std::size_t i = last.size(); i-- > 0;) {
    const auto& piece = last[i];
    if (piece.kind != Piece::Kind::Prose) continue;
    const auto mark = piece.text.rfind(kQuoteBreak);
    if (mark == std::string::npos) continue;
    index = i;
    position = mark + kQuoteBreak.size();
    break;
  }
  Piece& piece = last[index];
  if (piece.kind != Piece::Kind::Prose) return;
  const std::string_view rest = core::utf8::trim_start(std::string_view(piece.text).substr(position));
  std::size_t dash = 0;
  if (rest.starts_with(kEmDash)) dash = kEmDash.size();
  if (rest.starts_with(kHorizontalBar)) dash = kHorizontalBar.size();
  if (dash == 0) return;
  const std::string after(core::utf8::trim_start(rest.substr(dash)));
  piece.text = piece.text.substr(0, position) + "\u2014 " + after;
}

// Spaces beside a quote break vanish; line breaks and quote breaks start a
// new quoted line.
std::string quoted_prose(std::string text) {
  const std::string before = " " + std::string(kQuoteBreak);
  const std::string after = std::string(kQuoteBreak) + " ";
  for (auto at = text.find(before); at != std::string::npos; at = text.find(before)) text.erase(at, 1);
  for (auto at = text.find(after); at != std::string::npos; at = text.find(after, at)) {
    text.erase(at + kQuoteBreak.size(), 1);
  }
  replace_all(text, "\n", "\n> ");
  replace_all(text, kQuoteBreak, "\n> ");
  return text;
}

}  // namespace

void Walker::table(const xml::Element& element) {
  flush();
  std::optional<std::string> caption;
  std::vector<Row> head;
  std::vector<Row> body;
  collect_table(element, caption, head, body, false);
  if (caption && !caption->empty()) blocks.push_back({Piece::prose("**" + *caption + "**")});

  std::size_t columns = 1;
  for (const auto& rows : {&head, &body}) {
    for (const auto& row : *rows) columns = std::max(columns, row.size());
  }
  if (head.empty() && body.empty()) return;

  Row header;
  if (head.size() >= 2) {
    header.resize(columns);
    for (std::size_t j = 0; j < columns; ++j) {
      for (const auto& row : head) {
        if (j >= row.size() || row[j].empty()) continue;
        if (!header[j].empty()) header[j].push_back(' ');
        header[j] += row[j];
      }
    }
  } else if (head.size() == 1) {
    header = head.front();
  } else {
    header = body.front();
    body.erase(body.begin());
  }

  std::string rule = "|";
  for (std::size_t j = 0; j < columns; ++j) rule += " --- |";
  Block block{Piece::atom(table_line(std::move(header), columns)), Piece::prose("\n"), Piece::atom(std::move(rule))};
  for (auto& row : body) {
    block.push_back(Piece::prose("\n"));
    block.push_back(Piece::atom(table_line(std::move(row), columns)));
  }
  blocks.push_back(std::move(block));
}

void Walker::quote(const xml::Element& element, ListKind list_kind, bool display_math) {
  flush();
  Walker nested;
  nested.in_quote = true;
  nested.footnote_count = footnote_count;
  nested.walk_nodes(element.children, WalkContext{0, list_kind, display_math});
  nested.flush();
  footnote_count = nested.footnote_count;

  if (!nested.blocks.empty()) mark_attribution(nested.blocks.back());
  Block block{Piece::prose("> ")};
  for (std::size_t b = 0; b < nested.blocks.size(); ++b) {
    if (b > 0) block.push_back(Piece::prose("\n>\n> "));
    for (auto& piece : nested.blocks[b]) {
      if (piece.kind == Piece::Kind::Atom) {
        replace_all(piece.text, "\n", "\n> ");
        block.push_back(Piece::atom(std::move(piece.text)));
      } else {
        block.push_back(Piece::prose(quoted_prose(std::move(piece.text))));
      }
    }
  }
  if (block.size() > 1) blocks.push_back(std::move(block));
  std::move(nested.notes.begin(), nested.notes.end(), std::back_inserter(notes));
  emit_notes();
}

}  // namespace veltrani::tools::openstax::walk
