// The parse tree shared by the readability extractor and the Markdown
// converter: an owned gumbo document and the few walks both need. Internal
// to this folder; callers use readability.h and markdown.h.
#pragma once

#include <gumbo.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace veltrani::tools::html {

// Deeper nesting than this is refused before parsing: the parser's time
// grows with the square of the depth, and the walks here recurse.
inline constexpr std::size_t kMaxNesting = 1024;

// An upper estimate of how deeply `html` nests elements, from its tags
// alone: elements whose end tag may be left out and void elements do not
// count, nor do comments or the insides of script and style.
std::size_t estimated_depth(std::string_view html);

// Parsed trees deeper than this are refused too: the walks over the tree
// recurse once per level.
inline constexpr std::size_t kMaxTreeDepth = 400;

class Dom {
 public:
  explicit Dom(std::string_view html);
  ~Dom();
  Dom(const Dom&) = delete;
  Dom& operator=(const Dom&) = delete;

  const GumboNode* root() const;  // <html>
  // Levels of elements below the document, counted without recursion.
  std::size_t depth() const;
  // The first element of `tag` in document order, or null.
  const GumboNode* find(GumboTag tag) const;

 private:
  std::string source_;  // gumbo points into it
  GumboOutput* output_;
};

using NodeSet = std::unordered_set<const GumboNode*>;

bool is_element(const GumboNode* n);
bool is_element(const GumboNode* n, GumboTag tag);
const char* attribute(const GumboNode* n, const char* name);  // null when absent
// Child nodes in order (elements, text, white space).
std::vector<const GumboNode*> children(const GumboNode* n);
// Text content with runs of white space made one space, ends trimmed.
std::string inner_text(const GumboNode* n, const NodeSet* skip = nullptr);

}  // namespace veltrani::tools::html
