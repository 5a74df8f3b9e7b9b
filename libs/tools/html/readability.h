// The readable part of a web page: the article's text without navigation,
// sidebars, advertising and footers. Paragraph-like elements are scored by
// their length and commas, scores flow up to their containers, the best
// container (with its related siblings) is kept, and what inside it looks
// like clutter (mostly links, negative class or id words) is dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tools/html/markdown.h"

namespace veltrani::tools::html {

class Article {
 public:
  const std::string& title() const;
  // Characters (bytes) of readable text in the kept content.
  std::size_t text_length() const;
  // The kept content as Markdown, trimmed.
  std::string to_markdown(const LinkResolver& resolve = {}) const;

  struct Impl;
  explicit Article(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// Fails ("no readable content") only for a page without a body or text.
std::expected<Article, std::string> extract_article(std::string_view html);

}  // namespace veltrani::tools::html
