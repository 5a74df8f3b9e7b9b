/*
 * Wraps a gumbo parse in an owning object and supplies the walks over its tree: tag search,
 * attribute lookup, child lists and text collection. The order for a caller is to scan the raw
 * tags first, then parse, then take the tree's real depth, because the search and the text
 * collection recurse once per level and could exhaust the stack on a deep tree. Node pointers and
 * attribute values handed out belong to the parsed document and die with it.
 */
#include "tools/html/dom.h"

#include <algorithm>

namespace veltrani::tools::html {
namespace {

// Depth-first with the node tested before its children, which makes the first hit the first in
// document order. A null or text node ends the branch.
const GumboNode* find_in(const GumboNode* n, GumboTag tag) {
  if (!n || (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE)) {
    return nullptr;
  }
  // The node's data is a union, so the type must be checked before v.element or v.document is
  // read; a document node has no tag.
  if (n->type != GUMBO_NODE_DOCUMENT && n->v.element.tag == tag) return n;
  const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    if (auto found = find_in(static_cast<const GumboNode*>(kids.data[i]), tag)) return found;
  }
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends to `out` across nodes, so a space ending one text node and a space starting the next
// still make one. Element borders add nothing: "<p>a</p><p>b</p>" gives "ab".
void collect_text(const GumboNode* n, std::string& out, const NodeSet* skip) {
  if (skip && skip->contains(n)) return;
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
    for (const char* p = n->v.text.text; *p; ++p) {
      if (is_space(*p)) {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += *p;
      }
    }
    return;
  }
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return;
  GumboTag tag = n->v.element.tag;
  if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_TEMPLATE) {
    return;
  }
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) collect_text(static_cast<const GumboNode*>(kids.data[i]), out, skip);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Tags that never deepen the tree: void elements and those whose end tag
// the parser supplies itself.
bool shallow_tag(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr",
      "param", "keygen", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "tbody", "thead",
      "tfoot", "colgroup", "rb", "rt", "rp", "rtc", "html", "head", "body"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::size_t estimated_depth(std::string_view html) {
  std::size_t depth = 0, deepest = 0;
  std::size_t i = 0;
  auto lower_name = [&](std::size_t at) {
    std::string name;
    while (at < html.size() && (is_alpha(html[at]) || (html[at] >= '0' && html[at] <= '9'))) {
      // Setting bit 0x20 lower-cases an ASCII letter and leaves a digit as it is, since digits
      // already have that bit.
      name += static_cast<char>(html[at] | 0x20);
      ++at;
    }
    return name;
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      auto end = html.find("-->", i + 4);
      // An unclosed comment swallows the rest of the text, so nothing after it can nest.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = i + 1 < html.size() && html[i + 1] == '/';
    std::size_t at = i + (closing ? 2 : 1);
    // A "<" with no letter after it, as in "a < b", is text; the scan moves on by one character.
    if (at >= html.size() || !is_alpha(html[at])) {
      ++i;
      continue;
    }
    std::string name = lower_name(at);
    auto gt = html.find('>', at);
    if (gt == std::string_view::npos) break;
    if (closing) {
      if (!shallow_tag(name) && depth > 0) --depth;
    } else if (name == "script" || name == "style") {
      auto end = html.find("</", gt);
      while (end != std::string_view::npos && lower_name(end + 2) != name) end = html.find("</", end + 2);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    } else if (!shallow_tag(name) && html[gt - 1] != '/') {
      // Raised before the comparison, so the element just opened counts itself: a single div gives
      // 1.
      deepest = std::max(deepest, ++depth);
    }
    i = gt + 1;
  }
  return deepest;
}

// Parses the member copy and not the argument, so the caller's buffer need not outlive the
// constructor.
Dom::Dom(std::string_view html) : source_(html) {
  output_ = gumbo_parse_with_options(&kGumboDefaultOptions, source_.data(), source_.size());
}

// Uses the same options as the parse, so that memory is released by the allocator that supplied
// it.
Dom::~Dom() {
  if (output_) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

// Keeps its own stack because it must work on trees too deep for the recursive walks. The document
// is level 0 and text nodes count too: "<p>x</p>" gives html 1, body 2, p 3 and the text 4.
std::size_t Dom::depth() const {
  if (!output_) return 0;
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{output_->document, 0}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
    else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) kids = &n->v.element.children;
    if (!kids) continue;
    // Children are visited last to first, which does not matter as just the maximum is kept.
    for (unsigned i = 0; i < kids->length; ++i) stack.emplace_back(static_cast<const GumboNode*>(kids->data[i]), d + 1);
  }
  return deepest;
}

const GumboNode* Dom::root() const { return output_ ? output_->root : nullptr; }

const GumboNode* Dom::find(GumboTag tag) const { return output_ ? find_in(output_->document, tag) : nullptr; }

bool is_element(const GumboNode* n) { return n && n->type == GUMBO_NODE_ELEMENT; }
bool is_element(const GumboNode* n, GumboTag tag) { return is_element(n) && n->v.element.tag == tag; }

// An attribute written without a value, such as `hidden`, yields an empty string and not null, so
// a null test tells whether it is present.
const char* attribute(const GumboNode* n, const char* name) {
  if (!is_element(n)) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// Text, comment and null nodes give an empty list, so callers can loop over the result without
// checking the type first.
std::vector<const GumboNode*> children(const GumboNode* n) {
  std::vector<const GumboNode*> out;
  if (!n || (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE)) return out;
  const GumboVector& kids = n->v.element.children;
  out.reserve(kids.length);
  for (unsigned i = 0; i < kids.length; ++i) out.push_back(static_cast<const GumboNode*>(kids.data[i]));
  return out;
}

// `n` must not be null; the collecting walk reads its type at once.
std::string inner_text(const GumboNode* n, const NodeSet* skip) {
  std::string out;
  collect_text(n, out, skip);
  // Runs are already single spaces here, so one character is all there is to trim.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

}  // namespace veltrani::tools::html
