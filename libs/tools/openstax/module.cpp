/*
 * Turns a module's CNXML into a title, Markdown text and a list of image sources. parse_module
 * finds the title and content by pattern, then a Walker goes through the parsed content: prose
 * collects in buf, finished Markdown such as formulas and links goes into atoms with a numbered
 * marker left in buf, and flush joins the two into a Block. join_under_cap writes the blocks out.
 * Whatever starts or ends a block must call flush, and a last flush is needed after the walk, or
 * the remaining text is lost.
 */
#include "tools/openstax/module.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/utf8.h"
#include "tools/entities/entity.h"
#include "tools/mathml/mathml.h"
#include "tools/openstax/ids.h"
#include "tools/openstax/walker.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::openstax {
namespace walk {
namespace {

constexpr std::array<std::string_view, 16> kBlockElements = {
    "para",  "problem", "solution", "caption", "meaning", "definition", "commentary", "preformat",
    "div",   "code",    "rule",     "statement", "proof", "block",      "subfigure",  "glossary"};
// These reset the heading depth to zero, so their titles become bold lines and not section
// headings.
constexpr std::array<std::string_view, 4> kBoxElements = {"note", "figure", "example", "exercise"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_inline_formula(std::string_view text) {
  // Display formulas are left out so that push_atom does not join them to a neighbour.
  return text.size() >= 2 && text.front() == '$' && text.back() == '$' && !text.starts_with("$$");
}

bool has_child_named(const xml::Element& el, std::string_view name) { return el.child(name) != nullptr; }

std::string trimmed_attr(const xml::Element& el, std::string_view name) {
  auto value = el.attr(name);
  return value ? std::string(core::utf8::trim(*value)) : std::string();
}

}  // namespace

std::string collapse_whitespace(std::string_view text) { return unicode::collapse_white_space(text); }

// The search goes on after the inserted text, so replacing "$" by "\$" comes to an end. The text
// searched for must not be empty, or the loop would never finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_web_url(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = core::utf8::decode_next(text, pos);
    if (c && core::utf8::is_white_space(*c)) return false;
  }
  return true;
}

void Walker::trim_trailing_spaces() {
  while (!buf.empty() && buf.back() == ' ') buf.pop_back();
}

// Dollar signs are escaped so that prose does not open a formula, and atom markers found in the
// source are blanked so that flush does not take them for its own.
void Walker::push_prose(std::string_view text) {
  std::string out(text);
  replace_all(out, "$", "\\$");
  replace_all(out, kAtomOpen, " ");
  replace_all(out, kAtomClose, " ");
  buf += out;
}

// Joins inline formulas that touch: after "$x$", a subscript "$_{2}$" loses its opening dollar,
// the first its closing one, and the same atom becomes "$x_{2}$". A space in buf between them
// prevents this, so a caller that wants the join trims first.
void Walker::push_atom(std::string text) {
  if (buf.ends_with(kAtomClose) && !atoms.empty() && is_inline_formula(atoms.back()) && is_inline_formula(text)) {
    atoms.back().pop_back();
    atoms.back().append(text, 1);
    return;
  }
  atoms.push_back(std::move(text));
  buf += kAtomOpen;
  buf += std::to_string(atoms.size() - 1);
  buf += kAtomClose;
}

void Walker::flush() {
  // White space is collapsed while atoms are still markers, so line breaks and spaces inside a
  // formula or link stay as they are.
  const std::string text = collapse_whitespace(buf);
  buf.clear();
  const std::vector<std::string> taken = std::move(atoms);
  // Marker numbers index this block's atoms and begin again at zero for the next one, so buf and
  // atoms must be emptied together.
  atoms.clear();
  Block block;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto open = rest.find(kAtomOpen);
    const auto close = open == std::string_view::npos ? open : rest.find(kAtomClose, open + kAtomOpen.size());
    if (close == std::string_view::npos) {
      block.push_back(Piece::prose(std::string(rest)));
      break;
    }
    if (open > 0) block.push_back(Piece::prose(std::string(rest.substr(0, open))));
    const auto digits = rest.substr(open + kAtomOpen.size(), close - open - kAtomOpen.size());
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec == std::errc() && end == digits.data() + digits.size() && index < taken.size()) {
      block.push_back(Piece::atom(taken[index]));
    }
    rest.remove_prefix(close + kAtomClose.size());
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  // Runs even when the block is empty, so notes held back during a quote come out at the next
  // flush outside it.
  emit_notes();
}

void Walker::emit_notes() {
  if (in_quote) return;
  for (auto& note : notes) blocks.push_back({Piece::prose(std::move(note))});
  notes.clear();
}

void Walker::footnote(std::string text) {
  if (text.empty()) return;
  // Counted after the empty check, so an empty footnote uses up no number. The trim then sets the
  // marker directly against the word before it.
  const unsigned n = ++footnote_count;
  trim_trailing_spaces();
  push_atom("[^" + std::to_string(n) + "]");
  buf.push_back(' ');
  notes.push_back("[^" + std::to_string(n) + "]: " + text);
}

void Walker::link(std::string_view text, std::string_view url) {
  std::string label(text);
  replace_all(label, "[", "\\[");
  replace_all(label, "]", "\\]");
  if (label.empty()) label = std::string(url);
  std::string target(url);
  // Parentheses could end a Markdown target early, so "a_(b)" is written "<a_(b)>". Spaces and
  // angle brackets are escaped before the wrapping, because afterwards the added brackets would be
  // escaped too.
  if (target.find_first_of(" <>()") != std::string::npos) {
    replace_all(target, " ", "%20");
    replace_all(target, "<", "%3C");
    replace_all(target, ">", "%3E");
    target = "<" + target + ">";
  }
  push_atom("[" + label + "](" + target + ")");
}

void Walker::walk_nodes(const std::vector<xml::Node>& nodes, const WalkContext& ctx) {
  for (const auto& node : nodes) {
    if (const auto* el = node.element()) {
      element(*el, ctx);
    } else {
      push_prose(*node.text());
    }
  }
}

void Walker::as_block(const xml::Element& el, const WalkContext& ctx) {
  flush();
  walk_nodes(el.children, ctx);
  flush();
}

void Walker::as_inline(const xml::Element& el, const WalkContext& ctx) {
  buf.push_back(' ');
  walk_nodes(el.children, ctx);
  buf.push_back(' ');
}

void Walker::element(const xml::Element& el, const WalkContext& ctx) {
  const std::string_view name = el.name;
  if (name == "sub" || name == "sup") {
    std::string text;
    xml::collect_text(el.children, text);
    const std::string script = mathml::script_text_to_latex(text);
    // A script with a math child is walked instead, so that the formula is converted and not read
    // as plain text.
    if (script.empty() || has_child_named(el, "math")) return as_inline(el, ctx);
    trim_trailing_spaces();
    push_atom((name == "sub" ? "$_{" : "$^{") + script + "}$");
  } else if (name == "math") {
    const std::string latex = mathml::tidy(mathml::convert_children(el, mathml::MathContext{}));
    if (latex.empty()) return;
    if (ctx.display_math || el.attr("display") == "block") {
      flush();
      push_atom("$$" + latex + "$$");
      flush();
    } else {
      buf.push_back(' ');
      push_atom("$" + latex + "$");
      buf.push_back(' ');
    }
  } else if (name == "newline") {
    // A flush here would end the block in the middle of the quote.
    if (in_quote) {
      buf += kQuoteBreak;
    } else {
      flush();
    }
  } else if (name == "space") {
    buf.push_back(' ');
  } else if (name == "footnote") {
    footnote(inline_text(el.children));
  } else if (name == "cite") {
    if (const auto* note = el.child("note")) return footnote(inline_text(note->children));
    const std::string text = inline_text(el.children);
    const std::string url = trimmed_attr(el, "url");
    if (!url.empty() && is_web_url(url)) {
      link(text, url);
    } else if (!text.empty()) {
      push_atom("*" + text + "*");
    }
  } else if (name == "link") {
    const std::string text = inline_text(el.children);
    const std::string url = trimmed_attr(el, "url");
    if (!url.empty() && is_web_url(url)) return link(text, url);
    const std::string document = trimmed_attr(el, "document");
    buf.push_back(' ');
    push_prose(text);
    buf += is_module_id(document) ? " (module " + document + ") " : " ";
  } else if (name == "title") {
    flush();
    std::string text = inline_text(el.children);
    if (text.empty()) return;
    if (ctx.depth == 0) {
      blocks.push_back({Piece::atom("**" + text + "**")});
    } else {
      // Depth 1 gives "##", depth 2 "###", and from depth 5 on it stays at six signs, the deepest
      // Markdown heading.
      blocks.push_back({Piece::atom(std::string(std::min(ctx.depth + 1, 6u), '#') + " " + text)});
    }
  } else if (name == "table") {
    table(el);
  } else if (name == "quote") {
    if (el.attr("display") == "inline") {
      buf += " \u201C";
      walk_nodes(el.children, ctx);
      buf += "\u201D ";
    } else {
      quote(el, ctx.list_kind, ctx.display_math);
    }
  } else if ((name == "image" || name == "media") && el.children.empty()) {
    // Figures are listed apart, from the image sources.
  } else if (name == "item") {
    flush();
    // Markdown renderers number the items themselves, so "1. " serves for each.
    buf += ctx.list_kind == ListKind::Enumerated ? "1. " : "- ";
    WalkContext inner = ctx;
    inner.list_kind = ListKind::NoList;
    walk_nodes(el.children, inner);
    flush();
  } else if (name == "list") {
    WalkContext inner = ctx;
    inner.list_kind = el.attr("list-type") == "enumerated" ? ListKind::Enumerated : ListKind::Bulleted;
    as_block(el, inner);
  } else if (name == "section") {
    WalkContext inner = ctx;
    ++inner.depth;
    as_block(el, inner);
  } else if (one_of(kBoxElements, name)) {
    WalkContext inner = ctx;
    inner.depth = 0;
    as_block(el, inner);
  } else if (name == "equation") {
    WalkContext inner = ctx;
    // Gives a formula inside the equation a block of its own, whatever its display attribute says.
    inner.display_math = true;
    as_block(el, inner);
  } else if (one_of(kBlockElements, name)) {
    as_block(el, ctx);
  } else {
    as_inline(el, ctx);
  }
}

// Renders nodes to one line with a Walker of its own, so the caller's buf and atoms stay
// untouched.
std::string inline_text(const std::vector<xml::Node>& nodes) {
  Walker walker;
  walker.walk_nodes(nodes, WalkContext{});
  walker.flush();
  std::string out;
  for (std::size_t i = 0; i < walker.blocks.size(); ++i) {
    if (i > 0) out.push_back(' ');
    for (const auto& piece : walker.blocks[i]) {
      const std::string_view text = piece.text;
      // Display formulas become inline ones, "$$x$$" to "$x$", as the block form does not fit in a
      // line. The length test keeps size() - 4 from wrapping round on a shorter atom.
      const bool display = piece.kind == Piece::Kind::Atom && text.size() >= 4 && text.starts_with("$$") &&
                           text.ends_with("$$");
      if (display) {
        out.push_back('$');
        out += text.substr(2, text.size() - 4);
        out.push_back('$');
      } else {
        out += text;
      }
    }
  }
  return collapse_whitespace(out);
}

}  // namespace walk

namespace {

// The first `n` scalar values of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) core::utf8::decode_next(text, pos);
  return text.substr(0, pos);
}

// The blocks joined by blank lines, cut at the cap: prose at any character,
// atoms whole.
std::string join_under_cap(const std::vector<walk::Block>& blocks) {
  std::string out;
  std::size_t count = 0;
  const walk::Piece separator = walk::Piece::prose("\n\n");
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    // From the second block on, the separator counts as piece 0 and the block's own pieces move up
    // by one, so blank lines use up the cap too.
    const std::size_t total = blocks[b].size() + (b > 0 ? 1 : 0);
    for (std::size_t i = 0; i < total; ++i) {
      const walk::Piece& piece = b > 0 ? (i == 0 ? separator : blocks[b][i - 1]) : blocks[b][i];
      const std::size_t length = core::utf8::scalar_count(piece.text);
      if (count + length <= kModuleTextCap) {
        out += piece.text;
        count += length;
        continue;
      }
      // With 10 characters left, a prose piece of 25 gives its first 10 and an atom of 25 is left
      // out, since half a formula or link would be broken Markdown. The notice comes on top of the
      // cap.
      if (piece.kind == walk::Piece::Kind::Prose) out += first_chars(piece.text, kModuleTextCap - count);
      out.resize(core::utf8::trim_end(out).size());
      out += kTruncationNotice;
      return out;
    }
  }
  return out;
}

}  // namespace

ParsedModule parse_module(std::string_view cnxml) {
  static const RE2 title_pattern(R"((?s)<title[^>]*>(.*?)</title>)");
  static const RE2 content_pattern(R"((?s)<content\b[^>]*>(.*)</content>)");
  static const RE2 image_pattern(R"re(<image\b[^>]*?src="([^"]*)")re");
  static const RE2 tag_pattern(R"((?s)<[^>]*>)");

  ParsedModule module;
  re2::StringPiece title;
  if (RE2::PartialMatch(cnxml, title_pattern, &title)) {
    std::string text(title);
    // Tags go before entities are decoded, so an escaped angle bracket in the title stays as text
    // and is not taken for a tag.
    RE2::GlobalReplace(&text, tag_pattern, " ");
    module.title = entity::decode_entities(core::utf8::trim(walk::collapse_whitespace(text)));
  } else {
    module.title = "(untitled section)";
  }

  re2::StringPiece content;
  // The match is greedy and so runs to the last closing content tag. Without a match only the
  // title is filled in.
  if (!RE2::PartialMatch(cnxml, content_pattern, &content)) return module;
  // FindAndConsume moves its argument forward, so it works on a copy and content stays whole for
  // the parser. Sources are kept as written; figure_links decides which are accepted.
  re2::StringPiece images = content;
  re2::StringPiece src;
  while (RE2::FindAndConsume(&images, image_pattern, &src)) module.figures.emplace_back(src);

  const auto nodes = xml::parse(std::string_view(content));
  walk::Walker walker;
  walker.walk_nodes(nodes, walk::WalkContext{});
  walker.flush();
  module.text = join_under_cap(walker.blocks);
  return module;
}

}  // namespace veltrani::tools::openstax
