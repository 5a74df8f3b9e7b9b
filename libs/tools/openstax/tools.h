// The three textbook tools the tutor calls: openstax_books (every book id
// with its title), openstax_toc (one book's chapters with their module
// ids) and openstax_read (one module as Markdown with its figures, an
// attribution and a citation in the learner's style). They share one
// OpenStaxClient, and with it its cache.
#pragma once

#include <functional>
#include <memory>

#include "tools/citation/source.h"
#include "tools/framework/tool.h"
#include "tools/openstax/books.h"
#include "tools/openstax/client.h"

namespace veltrani::tools::openstax {

// Asked once per call, from any thread.
using CitationStyleFn = std::function<citation::CitationStyle()>;

class OpenStaxBooksTool final : public Tool {
 public:
  explicit OpenStaxBooksTool(std::shared_ptr<const OpenStaxClient> client) : client_(std::move(client)) {}

  std::string_view name() const override { return "openstax_books"; }
  std::string description() const override;
  Json input_schema() const override;
  // Text: "{id} — {title}" lines. Details: count and books (id, title, license).
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<const OpenStaxClient> client_;
};

// What the table-of-contents and read tools share: the default book (an
// invalid Book default counts as Required) and the citation style, set
// through the builders below (Self is the tool).
template <class Self>
class BookTool : public Tool {
 public:
  // The built-in default book and APA 7.
  explicit BookTool(std::shared_ptr<const OpenStaxClient> client)
      : client_(std::move(client)),
        citation_style_(std::make_shared<const CitationStyleFn>([] { return citation::CitationStyle(); })) {}

  Self with_default_book(DefaultBook setting) && {
    default_book_ = setting.checked();
    return std::move(static_cast<Self&>(*this));
  }
  Self with_citation_style(CitationStyleFn style) && {
    citation_style_ = std::make_shared<const CitationStyleFn>(std::move(style));
    return std::move(static_cast<Self&>(*this));
  }

  const DefaultBook& default_book() const { return default_book_; }

 protected:
  citation::CitationStyle style() const { return (*citation_style_)(); }

  DefaultBook default_book_;
  std::shared_ptr<const OpenStaxClient> client_;
  std::shared_ptr<const CitationStyleFn> citation_style_;
};

class OpenStaxTocTool final : public BookTool<OpenStaxTocTool> {
 public:
  using BookTool::BookTool;

  std::string_view name() const override { return "openstax_toc"; }
  std::string description() const override;
  Json input_schema() const override;
  // Text: "{chapter} — m1, m2" lines, the attribution, "Cite as ({style}): ...".
  // Details: book, chapters, citation, citationStyle.
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;
};

class OpenStaxReadTool final : public BookTool<OpenStaxReadTool> {
 public:
  using BookTool::BookTool;

  std::string_view name() const override { return "openstax_read"; }
  std::string description() const override;
  Json input_schema() const override;
  // Text: "# {title}", the module text, the figure list, the attribution,
  // "Cite as ({style}): ...". Details: book, moduleId, figures, citation,
  // citationStyle, source (the Source record).
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;
};

}  // namespace veltrani::tools::openstax
