// The walk behind parse_module (internal to the textbook reader). A Walker
// keeps the open paragraph as text in which each atom (a formula, link,
// heading, footnote mark or table line: kept or dropped whole by the length
// cap) stands as a placeholder of private-use marks; a flush turns the
// paragraph into a block of prose and atom pieces. A nested Walker renders
// a block quote and hands its footnotes to the enclosing one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/xml/xml.h"

namespace veltrani::tools::openstax::walk {

// U+F8F0 and U+F8F1 around an atom's index; U+F8F2 a line break inside a quote.
inline constexpr std::string_view kAtomOpen = "\uF8F0";
inline constexpr std::string_view kAtomClose = "\uF8F1";
inline constexpr std::string_view kQuoteBreak = "\uF8F2";

struct Piece {
  enum class Kind { Prose, Atom };
  Kind kind;
  std::string text;
  static Piece prose(std::string text) { return {Kind::Prose, std::move(text)}; }
  static Piece atom(std::string text) { return {Kind::Atom, std::move(text)}; }
};
using Block = std::vector<Piece>;

enum class ListKind { Bulleted, Enumerated, NoList };

struct WalkContext {
  unsigned depth = 0;  // section nesting: headings get depth + 1 "#" (at most 6)
  ListKind list_kind = ListKind::NoList;
  bool display_math = false;
};

class Walker {
 public:
  std::string buf;
  std::vector<std::string> atoms;
  std::vector<Block> blocks;
  std::vector<std::string> notes;  // "[^n]: text", waiting for the paragraph's end
  unsigned footnote_count = 0;
  bool in_quote = false;

  void walk_nodes(const std::vector<xml::Node>& nodes, const WalkContext& ctx);
  // "$" escaped; the placeholder marks become spaces, so text cannot forge them.
  void push_prose(std::string_view text);
  // An inline formula right after another merges with it.
  void push_atom(std::string text);
  void flush();
  void emit_notes();
  void footnote(std::string text);
  void link(std::string_view text, std::string_view url);
  void table(const xml::Element& element);
  void quote(const xml::Element& element, ListKind list_kind, bool display_math);

 private:
  void element(const xml::Element& el, const WalkContext& ctx);
  void as_block(const xml::Element& el, const WalkContext& ctx);
  void as_inline(const xml::Element& el, const WalkContext& ctx);
  void trim_trailing_spaces();
};

// Nodes as one line of Markdown (titles, footnotes, cells): display
// formulas become inline ones.
std::string inline_text(const std::vector<xml::Node>& nodes);
// Words joined by single spaces.
std::string collapse_whitespace(std::string_view text);
// Every `from` in `text` replaced by `to`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to);
// "https://" or "http://" and no white space anywhere.
bool is_web_url(std::string_view text);

}  // namespace veltrani::tools::openstax::walk
