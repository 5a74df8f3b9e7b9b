// A small, forgiving XML reader: a document becomes a tree of elements
// (local name, attributes, children) and text, whatever its faults. It is
// not validating and not namespace-aware; comments, processing instructions
// and declarations are dropped, DTDs are never read (no entity but the
// character references of entity::decode_entities is expanded, nothing is
// fetched). Malformed markup is recovered by fixed rules: unclosed elements
// close at the end, stray closing tags are ignored, a "<" that cannot start
// a tag is text, an unterminated tag or CDATA section is text to the end.
//
// At most kMaxDepth elements are open at once; deeper ones are dropped (their
// text lands in the deepest kept element), so every walk over the tree,
// destruction included, recurses at most that deep.
//
// The tree owns all its strings. Parsing never fails.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltrani::tools::xml {

inline constexpr std::size_t kMaxDepth = 128;

class Node;

struct Element {
  // The local name: a tag written "m:math" is named "math".
  std::string name;
  // In document order, names as written ("xlink:href"), values decoded;
  // repeated names are all kept.
  std::vector<std::pair<std::string, std::string>> attrs;
  // Never two text nodes in a row.
  std::vector<Node> children;

  // The value of the first attribute whose full name or whose local part
  // (after the last ":") equals `name`, byte for byte: "href" finds
  // "xlink:href".
  std::optional<std::string_view> attr(std::string_view name) const;

  // All text below the element, depth first, runs joined with nothing.
  std::string text() const;

  class ElementRange;
  // The element children in document order, text skipped.
  ElementRange elements() const;

  // The first element child named `name`, or null.
  const Element* child(std::string_view name) const;
};

class Node {
 public:
  Node(Element element) : value_(std::move(element)) {}
  Node(std::string text) : value_(std::move(text)) {}

  bool is_element() const { return std::holds_alternative<Element>(value_); }
  bool is_text() const { return !is_element(); }
  // Null for text.
  const Element* element() const { return std::get_if<Element>(&value_); }
  Element* element() { return std::get_if<Element>(&value_); }
  // Null for an element.
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  std::string* text() { return std::get_if<std::string>(&value_); }

 private:
  std::variant<Element, std::string> value_;
};

class Element::ElementRange {
 public:
  class iterator {
   public:
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using reference = const Element&;
    using pointer = const Element*;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    iterator(const Node* at, const Node* end) : at_(at), end_(end) { skip(); }
    reference operator*() const { return *at_->element(); }
    pointer operator->() const { return at_->element(); }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ != end_ && !at_->is_element()) ++at_;
    }
    const Node* at_ = nullptr;
    const Node* end_ = nullptr;
  };

  explicit ElementRange(const std::vector<Node>& nodes)
      : begin_(nodes.data(), nodes.data() + nodes.size()), end_(nodes.data() + nodes.size(), nodes.data() + nodes.size()) {}
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }
  bool empty() const { return begin_ == end_; }

 private:
  iterator begin_;
  iterator end_;
};

inline Element::ElementRange Element::elements() const { return ElementRange(children); }

// Reads a whole document into its top-level nodes: the root element and any
// text outside it. An empty input gives no nodes.
std::vector<Node> parse(std::string_view document);

// Appends the text of `nodes` to `out`, depth first in document order.
void collect_text(const std::vector<Node>& nodes, std::string& out);

// The two ways the parser adds text to the top of its open-element stack
// (the stack's bottom is a nameless root). push_text ignores an empty text
// and decodes character references; push_raw_text appends as given, to the
// top element's last child when that is text, else as a new text child (an
// empty one too). Without an open element nothing happens.
void push_text(std::vector<Element>& stack, std::string_view text);
void push_raw_text(std::vector<Element>& stack, std::string_view text);

}  // namespace veltrani::tools::xml
