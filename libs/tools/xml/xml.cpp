/*
 * Builds the tree in one forward pass. parse cuts the document at each "<" and works on a stack of
 * open elements whose bottom is a nameless root: text goes to the top element, an opening tag
 * pushes, and a closing tag moves finished elements into their parents. The skip counter, shared
 * by open_tag and close_tag, keeps closing tags matched up once elements are dropped for depth.
 * The Element lookups and collect_text then only read the finished tree.
 */
#include "tools/xml/xml.h"

#include <unicode/uchar.h>

#include "core/utf8.h"
#include "tools/entities/entity.h"

namespace veltrani::tools::xml {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Byte length of the Unicode white-space character at `pos`, 0 when the
// character there is something else.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  std::size_t next = pos;
  auto c = core::utf8::decode_next(s, next);
  return c && core::utf8::is_white_space(*c) ? next - pos : 0;
}

std::size_t find_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (white_space_at(s, i) > 0) return i;
  }
  return npos;
}

// Unicode trimming with a fast path for the usual ASCII spaces.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && white_space_at(s, i) > 0) ++i;
  s.remove_prefix(i);
  // Only a non-ASCII first byte needs the full Unicode trimming; any other byte here already ends
  // the white space.
  return !s.empty() && static_cast<unsigned char>(s[0]) >= 0x80 ? core::utf8::trim_start(s) : s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // A last byte below 0x80 is a whole character, so it can be tested alone. A higher one is the
  // tail of a longer character and is left to the core function.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && white_space_at(s, s.size() - 1) > 0) {
    s.remove_suffix(1);
  }
  return !s.empty() && static_cast<unsigned char>(s.back()) >= 0x80 ? core::utf8::trim_end(s) : s;
}

// A tag's name may start with a letter of any script, "_" or ":".
bool starts_name(std::string_view s, std::size_t pos) {
  // A document ending in "</" puts pos exactly at the end.
  if (pos >= s.size()) return false;
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == ':';
  auto c = core::utf8::decode_next(s, pos);
  return c && u_hasBinaryProperty(static_cast<UChar32>(*c), UCHAR_ALPHABETIC);
}

std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == npos ? name : name.substr(colon + 1);
}

// Appends to the element's last child when that is text, so that text
// never splits into neighbouring nodes.
void append_text(Element& top, std::string_view raw, bool decode) {
  // Each piece is decoded before it is joined to earlier text, so a "&" from a CDATA section
  // followed by plain "amp;" stays "&amp;".
  const bool has_reference = decode && raw.find('&') != npos;
  if (!top.children.empty() && top.children.back().is_text()) {
    std::string& text = *top.children.back().text();
    if (has_reference) {
      text += entity::decode_entities(raw);
    } else {
      text.append(raw);
    }
  } else if (has_reference) {
    top.children.emplace_back(entity::decode_entities(raw));
  } else {
    top.children.emplace_back(std::string(raw));
  }
}

// The first ">" outside a run quoted with " or ', looking from `from`.
std::size_t tag_end(std::string_view s, std::size_t from) {
  // Zero means outside quotes. Only the mark that opened a run closes it, so in <a t="it's > b">
  // the apostrophe and the first ">" are passed over.
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '>') {
      return i;
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
  }
  return npos;
}

// Reads name="value" pairs until the first thing that is not one; an
// unquoted value ends the list.
void read_attributes(std::string_view rest, std::vector<std::pair<std::string, std::string>>& attrs) {
  for (;;) {
    rest = trim_start(rest);
    auto eq = rest.find('=');
    if (eq == npos) return;
    std::string_view name = trim(rest.substr(0, eq));
    rest = trim_start(rest.substr(eq + 1));
    if (rest.empty()) return;
    const char quote = rest[0];
    if (quote != '"' && quote != '\'') return;
    auto close = rest.find(quote, 1);
    if (close == npos) return;
    // The name is everything before "=", so a b="1" yields the name "a b", which is dropped
    // together with its value; reading goes on after the closing quote.
    if (!name.empty() && find_white_space(name) == npos) {
      attrs.emplace_back(std::string(name), entity::decode_entities(rest.substr(1, close - 1)));
    }
    rest = rest.substr(close + 1);
  }
}

// Needs an element above the root, as the parent must remain once the top is popped. The subtree
// is moved, not copied.
void close_top(std::vector<Element>& stack) {
  Element done = std::move(stack.back());
  stack.pop_back();
  stack.back().children.emplace_back(std::move(done));
}

// `tag` is what lies between "<" and ">".
void open_tag(std::vector<Element>& stack, std::size_t& skip, std::string_view tag) {
  const bool self_closing = !tag.empty() && tag.back() == '/';
  while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
  // The root counts too, so a size of 129 means 128 elements are open and the next one is dropped.
  if (stack.size() > kMaxDepth) {
    // Too deep to keep: one later closing tag belongs to it.
    if (!self_closing) ++skip;
    return;
  }
  // Without white space this is npos, and substr then takes the whole tag as the name.
  auto name_end = find_white_space(tag);
  Element element;
  element.name = std::string(local_name(tag.substr(0, name_end)));
  if (name_end != npos) read_attributes(tag.substr(name_end), element.attrs);
  if (self_closing) {
    stack.back().children.emplace_back(std::move(element));
  } else {
    stack.push_back(std::move(element));
  }
}

// `raw` is what lies between "</" and ">".
void close_tag(std::vector<Element>& stack, std::size_t& skip, std::string_view raw) {
  // While dropped elements are open, a closing tag of any name uses up one of them. After 130
  // nested opening tags skip is 2, and the first two closing tags change nothing in the tree.
  if (skip > 0) {
    --skip;
    return;
  }
  std::string_view name = local_name(trim(raw));
  // The search runs from the innermost element down to index 1, so the root is never closed. A
  // match also closes everything above it: in <a><b></a> both b and a end. Prefixes are ignored on
  // both sides.
  for (std::size_t i = stack.size(); i-- > 1;) {
    if (stack[i].name == name) {
      while (stack.size() > i) close_top(stack);
      return;
    }
  }
}

}  // namespace

std::optional<std::string_view> Element::attr(std::string_view wanted) const {
  for (const auto& [name, value] : attrs) {
    // The view points into this element's own string and lasts only as long as that attribute is
    // left alone.
    if (name == wanted || local_name(name) == wanted) return std::string_view(value);
  }
  return std::nullopt;
}

std::string Element::text() const {
  std::string out;
  collect_text(children, out);
  return out;
}

const Element* Element::child(std::string_view wanted) const {
  for (const Element& e : elements()) {
    // The pointer leads into the children vector, so adding or removing children can invalidate
    // it.
    if (e.name == wanted) return &e;
  }
  return nullptr;
}

void collect_text(const std::vector<Node>& nodes, std::string& out) {
  for (const Node& node : nodes) {
    if (const std::string* text = node.text()) {
      out += *text;
    } else {
      collect_text(node.element()->children, out);
    }
  }
}

void push_text(std::vector<Element>& stack, std::string_view text) {
  if (stack.empty() || text.empty()) return;
  append_text(stack.back(), text, true);
}

void push_raw_text(std::vector<Element>& stack, std::string_view text) {
  if (stack.empty()) return;
  append_text(stack.back(), text, false);
}

std::vector<Node> parse(std::string_view doc) {
  std::vector<Element> stack;
  // Room for the root and kMaxDepth elements, the most open_tag lets the stack hold, so pushing
  // never moves the open elements.
  stack.reserve(kMaxDepth + 1);
  stack.emplace_back();
  std::size_t skip = 0;
  std::size_t pos = 0;
  while (pos < doc.size()) {
    const std::size_t lt = doc.find('<', pos);
    if (lt == npos) {
      append_text(stack.back(), doc.substr(pos), true);
      break;
    }
    if (lt > pos) append_text(stack.back(), doc.substr(pos, lt - pos), true);
    const std::string_view rest = doc.substr(lt);

    // Comments and CDATA must be tested before the general "!" case, which would end them at their
    // first ">".
    if (rest.starts_with("<!--")) {
      // Searching after the four opening characters keeps "<!-->" from closing itself with its own
      // dashes. An unclosed comment drops the rest of the document.
      const auto end = doc.find("-->", lt + 4);
      if (end == npos) break;
      pos = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t start = lt + 9;
      const auto end = doc.find("]]>", start);
      if (end == npos) {
        push_raw_text(stack, doc.substr(start));
        break;
      }
      push_raw_text(stack, doc.substr(start, end - start));
      pos = end + 3;
      continue;
    }
    // A lone "<" at the end is settled here because the tests below read rest[1].
    if (rest.size() == 1) {
      append_text(stack.back(), "<", false);
      break;
    }
    if (rest[1] == '?' || rest[1] == '!') {
      // Declarations end at their first ">", quotes or not: an internal DTD
      // subset is never read.
      const auto gt = doc.find('>', lt + 2);
      if (gt == npos) break;
      pos = gt + 1;
      continue;
    }

    const bool closing = rest[1] == '/';
    const std::size_t name_at = lt + (closing ? 2 : 1);
    if (!starts_name(doc, name_at)) {
      // Only the "<" is taken as text and scanning resumes right after it. For "1 < 2" the three
      // pieces are joined by append_text into one node.
      append_text(stack.back(), "<", false);
      pos = lt + 1;
      continue;
    }
    const auto gt = tag_end(doc, lt);
    if (gt == npos) {
      append_text(stack.back(), rest, true);
      break;
    }
    if (closing) {
      close_tag(stack, skip, doc.substr(name_at, gt - name_at));
    } else {
      open_tag(stack, skip, doc.substr(lt + 1, gt - lt - 1));
    }
    pos = gt + 1;
  }
  while (stack.size() > 1) close_top(stack);
  // Only the root is left on the stack now. Its children are a member, not a local variable, so
  // without the move they would be copied.
  return std::move(stack.front().children);
}

}  // namespace veltrani::tools::xml
