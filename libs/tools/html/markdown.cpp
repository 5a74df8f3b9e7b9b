#include "tools/html/markdown.h"

#include <algorithm>

#include "tools/html/markdown_render.h"

namespace veltrani::tools::html {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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

class Renderer {
 public:
  Renderer(const NodeSet& removed, const LinkResolver& resolve) : removed_(removed), resolve_(resolve) {}

  void node(const GumboNode* n, std::string& out) {
    if (removed_.contains(n)) return;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(n->v.text.text, out);
        return;
      case GUMBO_NODE_ELEMENT:
        element(n, out);
        return;
      default:
        return;
    }
  }

  void kids(const GumboNode* n, std::string& out) {
    for (const GumboNode* c : children(n)) node(c, out);
  }

 private:
  std::string link(const char* target) {
    std::string t = target ? target : "";
    if (resolve_ && !t.empty()) {
      std::string r = resolve_(t);
      if (!r.empty()) t = std::move(r);
    }
    std::string out;
    for (char c : t) {
      if (c == ' ') out += "%20";
      else if (c == '(') out += "%28";
      else if (c == ')') out += "%29";
      else out += c;
    }
    return out;
  }

  static bool at_line_start(const std::string& out) { return out.empty() || out.back() == '\n'; }

  void text(const char* s, std::string& out) {
    for (const char* p = s; *p; ++p) {
      if (is_space(*p)) {
        if (!at_line_start(out) && out.back() != ' ') out += ' ';
      } else {
        out += *p;
      }
    }
  }

  static void block_break(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) return;
    if (out.back() != '\n') out += '\n';
    if (out.size() < 2 || out[out.size() - 2] != '\n') out += '\n';
  }

  static std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \n");
    return s.substr(b, e - b + 1);
  }

  static std::string prefix_lines(const std::string& s, std::string_view first, std::string_view rest,
                                  std::string_view blank = "") {
    std::string out;
    bool first_line = true;
    std::size_t start = 0;
    while (start <= s.size()) {
      auto nl = s.find('\n', start);
      std::string_view line(s.data() + start, (nl == std::string::npos ? s.size() : nl) - start);
      if (line.empty() && !first_line) {
        out += blank;
        out += '\n';
      } else {
        out += first_line ? first : rest;
        out += line;
        out += '\n';
      }
      first_line = false;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  std::string inline_of(const GumboNode* n) {
    std::string inner;
    kids(n, inner);
    std::string flat;
    for (char c : trim(inner)) flat += c == '\n' ? ' ' : c;
    return flat;
  }

  void wrap(const GumboNode* n, std::string& out, std::string_view mark) {
    std::string inner = inline_of(n);
    if (inner.empty()) return;
    out += mark;
    out += inner;
    out += mark;
  }

  void list(const GumboNode* n, std::string& out, bool ordered) {
    block_break(out);
    int number = 1;
    if (const char* start = attribute(n, "start"); ordered && start) number = std::max(1, std::atoi(start));
    for (const GumboNode* c : children(n)) {
      if (removed_.contains(c)) continue;
      if (!is_element(c, GUMBO_TAG_LI)) {
        if (is_element(c, GUMBO_TAG_UL) || is_element(c, GUMBO_TAG_OL)) node(c, out);
        continue;
      }
      std::string inner;
      kids(c, inner);
      inner = trim(inner);
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      out += prefix_lines(inner, marker, std::string(marker.size(), ' '));
    }
    block_break(out);
  }

  void table(const GumboNode* n, std::string& out) {
    std::vector<std::vector<std::string>> rows;
    std::vector<const GumboNode*> stack{n};
    // Rows in order, through thead/tbody/tfoot.
    std::vector<const GumboNode*> trs;
    auto collect = [&](auto&& self, const GumboNode* e) -> void {
      for (const GumboNode* c : children(e)) {
        if (is_element(c, GUMBO_TAG_TR)) trs.push_back(c);
        else if (is_element(c, GUMBO_TAG_THEAD) || is_element(c, GUMBO_TAG_TBODY) || is_element(c, GUMBO_TAG_TFOOT))
          self(self, c);
      }
    };
    collect(collect, n);
    std::size_t width = 0;
    for (const GumboNode* tr : trs) {
      std::vector<std::string> cells;
      for (const GumboNode* td : children(tr)) {
        if (!is_element(td, GUMBO_TAG_TD) && !is_element(td, GUMBO_TAG_TH)) continue;
        std::string cell = inline_of(td);
        std::string escaped;
        for (char c : cell) {
          if (c == '|') escaped += "\\|";
          else escaped += c;
        }
        cells.push_back(std::move(escaped));
      }
      if (cells.empty()) continue;
      width = std::max(width, cells.size());
      rows.push_back(std::move(cells));
    }
    if (rows.empty()) return;
    block_break(out);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      rows[r].resize(width);
      out += "|";
      for (const auto& cell : rows[r]) out += " " + cell + " |";
      out += "\n";
      if (r == 0) {
        out += "|";
        for (std::size_t i = 0; i < width; ++i) out += " --- |";
        out += "\n";
      }
    }
    block_break(out);
  }

  void element(const GumboNode* n, std::string& out) {
    GumboTag tag = n->v.element.tag;
    if (dropped_tag(tag)) return;
    if (const char* hidden = attribute(n, "hidden"); hidden) return;
    switch (tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        std::string inner = inline_of(n);
        if (inner.empty()) return;
        block_break(out);
        out += std::string(static_cast<std::size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " " + inner;
        block_break(out);
        return;
      }
      case GUMBO_TAG_UL:
        list(n, out, false);
        return;
      case GUMBO_TAG_OL:
        list(n, out, true);
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        std::string inner;
        kids(n, inner);
        inner = trim(inner);
        if (inner.empty()) return;
        block_break(out);
        out += prefix_lines(inner, "> ", "> ", ">");
        block_break(out);
        return;
      }
      case GUMBO_TAG_PRE: {
        std::string code = raw_text(n);
        while (!code.empty() && code.back() == '\n') code.pop_back();
        if (!code.empty() && code.front() == '\n') code.erase(0, 1);
        block_break(out);
        out += "```\n" + code + "\n```";
        block_break(out);
        return;
      }
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT: {
        std::string inner = inline_of(n);
        if (inner.empty()) return;
        std::string_view fence = inner.find('`') != std::string::npos ? "``" : "`";
        out += fence;
        out += inner;
        out += fence;
        return;
      }
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        wrap(n, out, "**");
        return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I: case GUMBO_TAG_CITE:
        wrap(n, out, "*");
        return;
      case GUMBO_TAG_A: {
        std::string inner = inline_of(n);
        const char* href = attribute(n, "href");
        if (inner.empty()) return;
        if (!href || !*href || std::string_view(href).starts_with("#") ||
            std::string_view(href).starts_with("javascript:")) {
          out += inner;
          return;
        }
        out += "[" + inner + "](" + link(href) + ")";
        return;
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(n, "src");
        if (!src || !*src || std::string_view(src).starts_with("data:")) return;
        const char* alt = attribute(n, "alt");
        out += "![" + std::string(alt ? alt : "") + "](" + link(src) + ")";
        return;
      }
      case GUMBO_TAG_BR:
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
        return;
      case GUMBO_TAG_HR:
        block_break(out);
        out += "---";
        block_break(out);
        return;
      case GUMBO_TAG_TABLE:
        table(n, out);
        return;
      case GUMBO_TAG_LI:
        block_break(out);
        out += "- ";
        kids(n, out);
        block_break(out);
        return;
      default:
        break;
    }
    if (block_tag(tag)) {
      block_break(out);
      kids(n, out);
      block_break(out);
      return;
    }
    kids(n, out);
  }

  std::string raw_text(const GumboNode* n) {
    std::string out;
    auto walk = [&](auto&& self, const GumboNode* e) -> void {
      if (removed_.contains(e)) return;
      if (e->type == GUMBO_NODE_TEXT || e->type == GUMBO_NODE_WHITESPACE || e->type == GUMBO_NODE_CDATA) {
        out += e->v.text.text;
      } else if (is_element(e, GUMBO_TAG_BR)) {
        out += '\n';
      } else if (e->type == GUMBO_NODE_ELEMENT) {
        for (const GumboNode* c : children(e)) self(self, c);
      }
    };
    walk(walk, n);
    return out;
  }

  const NodeSet& removed_;
  const LinkResolver& resolve_;
};

// Trailing spaces go, runs of blank lines become one, ends are trimmed.
std::string tidy(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  int blank = 0;
  while (start <= s.size()) {
    auto nl = s.find('\n', start);
    std::string_view line(s.data() + start, (nl == std::string::npos ? s.size() : nl) - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty()) {
      ++blank;
    } else {
      if (!out.empty()) out += blank > 0 ? "\n\n" : "\n";
      out += line;
      blank = 0;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string render_markdown(const std::vector<const GumboNode*>& roots, const NodeSet& removed,
                            const LinkResolver& resolve) {
  Renderer r(removed, resolve);
  std::string out;
  for (const GumboNode* n : roots) r.node(n, out);
  return tidy(out);
}

std::expected<std::string, std::string> html_to_markdown(std::string_view html, const LinkResolver& resolve) {
  if (estimated_depth(html) > kMaxNesting) return std::unexpected(std::string("the page is nested too deeply"));
  Dom dom(html);
  const GumboNode* body = dom.find(GUMBO_TAG_BODY);
  if (!body) return std::string();
  return render_markdown({body}, {}, resolve);
}

}  // namespace veltrani::tools::html
