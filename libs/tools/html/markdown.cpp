/*
 * Turns parsed HTML into Markdown text. The entry point refuses pages nested too deeply, parses
 * the rest and hands the body to a renderer, which walks the nodes recursively and appends to one
 * string. Spaces, blank lines and list markers are held as pending state and written when the next
 * content arrives, so nothing has to be known ahead. Counters for inline and cell context decide
 * whether a block breaks the line or turns into a space. A renderer serves one result: nodes go in
 * by document order, and the finishing step then moves the string out.
 */
#include "tools/html/markdown.h"

#include <algorithm>
#include <optional>

#include "tools/html/markdown_render.h"

namespace veltrani::tools::html {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// These elements vanish with everything inside them, text included, both in normal flow and inside
// <pre>.
bool dropped_tag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD: case GUMBO_TAG_IFRAME: case GUMBO_TAG_FORM: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_CANVAS: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
    case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO: case GUMBO_TAG_MAP:
      return true;
    default:
      return false;
  }
}

// Blocks without Markdown syntax of their own; they merely separate their content from what
// surrounds it. Headings, lists, quotes and tables have their own cases in element().
bool block_tag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_CENTER: case GUMBO_TAG_FIELDSET:
      return true;
    default:
      return false;
  }
}

// Writes Markdown in one pass over the tree. Quote and list prefixes are
// applied as lines begin and inline elements write straight into the
// output, so no element's text is copied again by its ancestors: the cost
// stays linear however deeply a page nests.
class Renderer {
 public:
  // Both arguments are kept as references and must outlive the renderer.
  Renderer(const NodeSet& removed, const LinkResolver& resolve) : removed_(removed), resolve_(resolve) {}

  void node(const GumboNode* n) {
    // Tested before the type, so a removed element takes its whole subtree with it.
    if (removed_.contains(n)) return;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(n->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
        element(n);
        return;
      // Comments, templates and the document node give nothing, so a root has to be an element or
      // text.
      default:
        return;
    }
  }

  std::string finish() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    return std::move(out_);
  }

 private:
  // Quotes and lists deeper than this add no further prefix, which keeps
  // the output's size in proportion to the page's.
  static constexpr std::size_t kMaxPrefixes = 12;

  void kids(const GumboNode* n) {
    for (const GumboNode* c : children(n)) node(c);
  }

  void rtrim() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }

  // Starts the current line's content with its prefix (or a list marker).
  void begin_line() {
    // Does nothing in mid-line, so writers can call it before any output without tracking where
    // they are.
    if (!line_start_) return;
    // The blank line carries the prefix without its trailing spaces, so two paragraphs in a quote
    // are parted by ">". An empty output gets no blank line, which keeps the result from starting
    // with one.
    if (want_blank_ && !out_.empty()) {
      std::string_view blank = prefix_;
      while (!blank.empty() && blank.back() == ' ') blank.remove_suffix(1);
      out_ += blank;
      out_ += '\n';
    }
    want_blank_ = false;
    // The marker already contains the prefix that was in force outside the item, so it replaces
    // prefix_, which by now also holds the item's own indentation.
    if (marker_) {
      out_ += *marker_;
      marker_.reset();
    } else {
      out_ += prefix_;
    }
    line_start_ = false;
  }

  // put("") is useful too: it settles a pending space and the line's prefix, so the caller can
  // then note a position in out_.
  void put(std::string_view s) {
    if (pending_space_ && !line_start_) out_ += ' ';
    pending_space_ = false;
    begin_line();
    out_ += s;
  }

  void text(const char* s) {
    for (const char* p = s; *p; ++p) {
      if (is_space(*p)) {
        // White space is just remembered, so runs merge even across elements and none is left at
        // the end of a line: "One\n   two" becomes "One two".
        pending_space_ = true;
        continue;
      }
      if (pending_space_ && !line_start_) out_ += ' ';
      pending_space_ = false;
      begin_line();
      // A bare "|" would end the table cell, so "a|b" is written as "a\|b".
      if (*p == '|' && cells_ > 0) out_ += '\\';
      out_ += *p;
    }
  }

  void end_line() {
    pending_space_ = false;
    // A line with nothing on it is not ended again, so repeated calls add no empty lines.
    if (line_start_) return;
    rtrim();
    out_ += '\n';
    line_start_ = true;
  }

  void hard_break() {
    // A line break would split the emphasis, link, heading or table row being written, so a space
    // stands in for it.
    if (inline_ > 0) {
      pending_space_ = true;
      return;
    }
    // Opening the line first lets a second <br> in a row produce an empty line; end_line alone
    // would ignore it.
    begin_line();
    end_line();
  }

  // Ends the line; the blank line that separates blocks is written when
  // the next block begins, under the prefix in force there.
  void block_break() {
    if (inline_ > 0) {
      pending_space_ = true;
      return;
    }
    pending_space_ = false;
    if (marker_ || out_.empty()) return;  // a list item's first block goes on the marker's line
    end_line();
    want_blank_ = true;
  }

  // Stores the old length so that the pop can cut back to it. The result must go to pop_prefix:
  // past the limit nothing is pushed, and an unconditional pop would take away an outer prefix.
  bool push_prefix(std::string_view p) {
    if (prefixes_.size() >= kMaxPrefixes) return false;
    prefixes_.push_back(prefix_.size());
    prefix_ += p;
    return true;
  }
  void pop_prefix(bool pushed) {
    if (!pushed) return;
    prefix_.resize(prefixes_.back());
    prefixes_.pop_back();
  }

  std::string link(const char* target) {
    std::string t = target ? target : "";
    if (resolve_ && !t.empty()) {
      std::string r = resolve_(t);
      // An empty answer from the resolver keeps the target as written.
      if (!r.empty()) t = std::move(r);
    }
    std::string out;
    for (char c : t) {
      // A space or parenthesis could end the target early in Markdown, so "/a b" becomes "/a%20b".
      if (c == ' ') out += "%20";
      else if (c == '(') out += "%28";
      else if (c == ')') out += "%29";
      else out += c;
    }
    return out;
  }

  // The children between `open` and `close`, or nothing at all when they
  // hold no text.
  void wrapped(const GumboNode* n, std::string_view open, std::string_view close) {
    // Writes the pending space and prefix before the position is taken, so undoing an empty
    // element does not undo them.
    put("");
    std::size_t start = out_.size();
    out_ += open;
    std::size_t inner = out_.size();
    ++inline_;
    kids(n);
    --inline_;
    // Nothing was written between the marks, so the opening one is taken back. White space seen
    // inside stays pending: "a<b> </b>b" still gives "a b".
    if (out_.size() == inner) {
      out_.resize(start);
      return;
    }
    // A space at the end of the children has not been written yet and ends up behind the closing
    // mark: "<b>x </b>y" gives "**x** y".
    bool space_after = pending_space_;
    pending_space_ = false;
    out_ += close;
    pending_space_ = space_after;
  }

  void code(const GumboNode* n) {
    // Code inside code adds no second pair of fences.
    if (in_code_) {
      kids(n);
      return;
    }
    put("");
    std::size_t start = out_.size();
    in_code_ = true;
    ++inline_;
    kids(n);
    --inline_;
    in_code_ = false;
    if (out_.size() == start) return;
    // The fence depends on the content, so it is inserted in front afterwards: "x`y" holds a
    // backtick and becomes "``x`y``".
    std::string_view fence = out_.find('`', start) != std::string::npos ? "``" : "`";
    out_.insert(start, fence);
    bool space_after = pending_space_;
    pending_space_ = false;
    out_ += fence;
    pending_space_ = space_after;
  }

  void list(const GumboNode* n, bool ordered) {
    block_break();
    int number = 1;
    // Text that is not a number reads as 0 and is raised to 1, as are negative starts.
    if (const char* start = attribute(n, "start"); ordered && start) number = std::max(1, std::atoi(start));
    for (const GumboNode* c : children(n)) {
      // White space and stray text between the items are left out.
      if (removed_.contains(c) || !is_element(c)) continue;
      if (!is_element(c, GUMBO_TAG_LI)) {
        // A list placed directly inside a list, without an item around it, is still rendered;
        // other elements there are passed over.
        if (is_element(c, GUMBO_TAG_UL) || is_element(c, GUMBO_TAG_OL)) node(c);
        continue;
      }
      end_line();
      std::string mark = ordered ? std::to_string(number++) + ". " : "- ";
      // Built before the indentation is pushed, so it holds the outer prefix alone. It waits for
      // the item's first content, which may come from a nested element.
      marker_ = prefix_ + mark;
      // Later lines of the item are indented by the marker's width: three spaces after "3. ", four
      // after "10. ".
      bool pushed = push_prefix(std::string(mark.size(), ' '));
      kids(c);
      // An item without content never used its marker; dropping it keeps it off the next text. Its
      // number is spent all the same.
      marker_.reset();
      end_line();
      pop_prefix(pushed);
    }
    block_break();
  }

  void table(const GumboNode* n) {
    if (cells_ > 0) {  // a table inside a cell reads as text
      kids(n);
      return;
    }
    std::vector<const GumboNode*> rows;
    // The lambda receives itself as an argument in order to recurse. It enters table sections but
    // not rows or cells, so the rows of a nested table are not mixed in.
    auto collect = [&](auto&& self, const GumboNode* e) -> void {
      for (const GumboNode* c : children(e)) {
        if (removed_.contains(c)) continue;
        if (is_element(c, GUMBO_TAG_TR)) {
          rows.push_back(c);
        } else if (is_element(c, GUMBO_TAG_THEAD) || is_element(c, GUMBO_TAG_TBODY) ||
                   is_element(c, GUMBO_TAG_TFOOT)) {
          self(self, c);
        }
      }
    };
    collect(collect, n);
    auto cells_of = [&](const GumboNode* tr) {
      std::vector<const GumboNode*> cells;
      for (const GumboNode* c : children(tr)) {
        if (!removed_.contains(c) && (is_element(c, GUMBO_TAG_TD) || is_element(c, GUMBO_TAG_TH))) {
          cells.push_back(c);
        }
      }
      return cells;
    };
    std::size_t width = 0;
    // The widest row sets the column count, and shorter rows are filled up with empty cells below.
    for (const GumboNode* tr : rows) width = std::max(width, cells_of(tr).size());
    if (width == 0) return;
    block_break();
    bool first = true;
    for (const GumboNode* tr : rows) {
      auto cells = cells_of(tr);
      if (cells.empty()) continue;
      put("|");
      for (std::size_t i = 0; i < width; ++i) {
        out_ += ' ';
        if (i < cells.size()) {
          // With both counters raised, a nested table reads as text, pipes are escaped and blocks
          // become spaces, so the row stays on one line.
          ++cells_;
          ++inline_;
          // The cell's own padding is written by hand, so white space at its edges is discarded.
          pending_space_ = false;
          kids(cells[i]);
          --inline_;
          --cells_;
          pending_space_ = false;
        }
        out_ += " |";
      }
      end_line();
      // A Markdown table needs a header row, so the first row that has cells serves as one even
      // when it holds plain <td> cells.
      if (first) {
        put("|");
        for (std::size_t i = 0; i < width; ++i) out_ += " --- |";
        end_line();
        first = false;
      }
    }
    block_break();
  }

  // Preformatted text exactly as written, line by line under the prefix.
  void raw(const GumboNode* e) {
    if (removed_.contains(e)) return;
    if (e->type == GUMBO_NODE_TEXT || e->type == GUMBO_NODE_WHITESPACE || e->type == GUMBO_NODE_CDATA) {
      raw_text_from(e, 0);
    } else if (is_element(e, GUMBO_TAG_BR)) {
      raw_newline();
    } else if (e->type == GUMBO_NODE_ELEMENT && !dropped_tag(e->v.element.tag)) {
      // Elements inside <pre> give their text alone, with no marks for bold, links or code.
      for (const GumboNode* c : children(e)) raw(c);
    }
  }

  void raw_newline() {
    ++raw_breaks_;  // held back so that the code's closing line breaks can be dropped
  }

  void flush_raw_breaks() {
    for (; raw_breaks_ > 0; --raw_breaks_) {
      // A break at the start of a line is an empty code line, which still needs the prefix to stay
      // inside its quote or list item.
      if (line_start_) {
        std::string_view blank = prefix_;
        while (!blank.empty() && blank.back() == ' ') blank.remove_suffix(1);
        out_ += blank;
      }
      out_ += '\n';
      line_start_ = true;
    }
  }

  void element(const GumboNode* n) {
    GumboTag tag = n->v.element.tag;
    // The mere presence of `hidden` counts, whatever its value.
    if (dropped_tag(tag) || attribute(n, "hidden")) return;
    switch (tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        // Inside a link, table cell or other inline context a heading cannot start a line, so it
        // falls through to the general handling at the end and gives its text.
        if (inline_ > 0) break;
        block_break();
        begin_line();
        std::size_t start = out_.size();
        // Relies on the six heading tags being consecutive in gumbo's enumeration: H3 - H1 + 1 =
        // 3, hence "###".
        out_ += std::string(static_cast<std::size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " ";
        std::size_t inner = out_.size();
        pending_space_ = false;
        ++inline_;
        kids(n);
        --inline_;
        if (out_.size() == inner) out_.resize(start);
        block_break();
        return;
      }
      case GUMBO_TAG_UL:
        if (inline_ > 0) break;
        list(n, false);
        return;
      case GUMBO_TAG_OL:
        if (inline_ > 0) break;
        list(n, true);
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        if (inline_ > 0) break;
        block_break();
        bool pushed = push_prefix("> ");
        kids(n);
        end_line();
        pop_prefix(pushed);
        block_break();
        return;
      }
      case GUMBO_TAG_PRE: {
        if (inline_ > 0 || in_pre_) break;
        block_break();
        // Ending the fence line at once leaves the first code line to begin under its own prefix.
        put("```");
        end_line();
        in_pre_ = true;
        raw_breaks_ = 0;
        bool first = true;
        for (const GumboNode* c : children(n)) {
          // A line break right after <pre> is not part of the code.
          if (first && (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE) &&
              c->v.text.text[0] == '\n') {
            raw_text_from(c, 1);
          } else {
            raw(c);
          }
          first = false;
        }
        in_pre_ = false;
        // Breaks still held back are the code's closing ones and are forgotten here; end_line then
        // supplies the one break that the closing fence needs.
        raw_breaks_ = 0;
        end_line();
        put("```");
        block_break();
        return;
      }
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT:
        code(n);
        return;
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        wrapped(n, "**", "**");
        return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I: case GUMBO_TAG_CITE:
        wrapped(n, "*", "*");
        return;
      case GUMBO_TAG_A: {
        const char* href = attribute(n, "href");
        // A link within the page, such as "#top", has no use in the text and leaves just its
        // label. Markdown links do not nest, so an inner link does the same.
        if (!href || !*href || std::string_view(href).starts_with("#") ||
            std::string_view(href).starts_with("javascript:") || in_link_) {
          kids(n);
          return;
        }
        in_link_ = true;
        // A link without text or image disappears whole, target included, because wrapped() takes
        // the opening bracket back.
        wrapped(n, "[", "](" + link(href) + ")");
        in_link_ = false;
        return;
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(n, "src");
        // An image embedded as data would put its full encoded bytes into the text, so it is left
        // out.
        if (!src || !*src || std::string_view(src).starts_with("data:")) return;
        const char* alt = attribute(n, "alt");
        put("![" + std::string(alt ? alt : "") + "](" + link(src) + ")");
        return;
      }
      case GUMBO_TAG_BR:
        hard_break();
        return;
      case GUMBO_TAG_HR:
        if (inline_ > 0) return;
        block_break();
        put("---");
        block_break();
        return;
      case GUMBO_TAG_TABLE:
        table(n);
        return;
      default:
        break;
    }
    // An item met outside a list is treated as a plain block.
    if (inline_ == 0 && (block_tag(tag) || tag == GUMBO_TAG_LI)) {
      block_break();
      kids(n);
      block_break();
      return;
    }
    // Keeps neighbouring blocks apart where no line may break: two paragraphs "a" and "b" in a
    // cell read "a b".
    if (inline_ > 0 && block_tag(tag)) pending_space_ = true;
    kids(n);
    if (inline_ > 0 && block_tag(tag)) pending_space_ = true;
  }

  // `skip` counts leading bytes and must not exceed the text's length; the one caller passing 1
  // has checked for a line break there.
  void raw_text_from(const GumboNode* t, std::size_t skip) {
    for (const char* p = t->v.text.text + skip; *p; ++p) {
      if (*p == '\n') {
        raw_newline();
      } else {
        // The held breaks go first, since they decide whether this character starts a line and
        // needs the prefix.
        flush_raw_breaks();
        begin_line();
        out_ += *p;
      }
    }
  }

  const NodeSet& removed_;
  const LinkResolver& resolve_;
  std::string out_;
  std::string prefix_;
  // Length of prefix_ before each push, innermost last.
  std::vector<std::size_t> prefixes_;
  // Set while a list item waits for its first content; block_break leaves the line alone
  // meanwhile.
  std::optional<std::string> marker_;
  bool line_start_ = true;
  bool pending_space_ = false;
  // A blank line is owed before the next line that has content.
  bool want_blank_ = false;
  // Nesting count of contexts that must stay on one line; above zero, blocks and <br> turn into
  // spaces.
  int inline_ = 0;
  int cells_ = 0;
  int raw_breaks_ = 0;
  bool in_code_ = false;
  bool in_pre_ = false;
  bool in_link_ = false;
};

}  // namespace

// One renderer takes all roots, so block spacing holds between them as well. A root inside another
// would be written twice. The nodes must stay alive during the call; the result owns its text.
std::string render_markdown(const std::vector<const GumboNode*>& roots, const NodeSet& removed,
                            const LinkResolver& resolve) {
  Renderer r(removed, resolve);
  for (const GumboNode* n : roots) r.node(n);
  return r.finish();
}

std::expected<std::string, std::string> html_to_markdown(std::string_view html, const LinkResolver& resolve) {
  if (estimated_depth(html) > kMaxNesting) return std::unexpected(std::string("the page is nested too deeply"));
  Dom dom(html);
  // The tag scan cannot see levels that the parser adds or that unclosed items build up, so the
  // real tree is measured too, before the recursive search and rendering touch it.
  if (dom.depth() > kMaxTreeDepth) return std::unexpected(std::string("the page is nested too deeply"));
  const GumboNode* body = dom.find(GUMBO_TAG_BODY);
  // A page without a body counts as empty text, not as an error.
  if (!body) return std::string();
  return render_markdown({body}, {}, resolve);
}

}  // namespace veltrani::tools::html
