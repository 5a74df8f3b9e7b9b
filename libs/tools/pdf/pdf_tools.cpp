/*
 * Answers the three tools that inspect a downloaded PDF. Each execute reads its own arguments,
 * then hands them with a piece of work to run_pdf_work, which confines the path, runs the work on
 * the blocking pool and turns the result into an outcome. The work asks the engine for the
 * document's figures first, since the page count decides which pages may be requested. Errors
 * travel as strings until run_pdf_work wraps them, and long text is cut before it is returned.
 */
#include "tools/pdf/pdf_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <numeric>

#include "platform/rt/blocking.h"
#include "tools/pdf/page_text.h"

namespace veltrani::tools {
namespace {

// Arguments that are no object, a missing key and a value of another type all give the fallback,
// so "pages": 3 is treated as if it were absent. An empty string that is given is returned as it
// is.
std::string string_arg(const Json& args, const char* key, std::string fallback = {}) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Resolves the path, runs `work` on the blocking pool and turns its result
// into the outcome; `tool` names the failed task.
template <class Work>
rt::Task<ToolOutcome> run_pdf_work(std::shared_ptr<const PdfJobContext> ctx, Json args, std::string_view tool,
                                   Work work) {
  // ctx and args are taken by value, so they live in the coroutine's frame after the caller has
  // returned. tool is only a view and must outlive the task, as the literals passed by the callers
  // do.
  auto path = ctx->scoped_path(string_arg(args, "path"));
  // scoped_path has already built the full error outcome, so it is passed on without the tool's
  // name.
  if (!path) co_return std::move(path.error());
  // Only a starting value; it is replaced when the await below delivers a result.
  std::expected<ToolOutcome, std::string> result = std::unexpected(std::string());
  std::string failure;
  // Named before it is awaited: g++ 12 destroys a temporary of a co_await
  // expression twice.
  auto job = [engine = ctx->engine, p = std::move(*path), work = std::move(work)]() { return work(*engine, p); };
  try {
    result = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Checked before result, which still holds its starting value after an exception. Exceptions get
  // the tool's name in front, while errors returned by the work are passed on in their own words.
  if (!failure.empty()) co_return ToolOutcome::error(fmt::format("{} failed: {}", tool, failure));
  if (!result) co_return ToolOutcome::error(std::move(result.error()));
  co_return std::move(*result);
}

// The pages a selection may reach. The count is the document's own, so
// pages after one that fails to load stay selectable; a forged count of
// billions is held to a plain bound so that "all" cannot become a list of
// billions of page numbers (extraction stops at the first missing page).
constexpr std::uint32_t kMaxSelectablePages = 100'000;

std::uint32_t selectable_pages(const PdfDocInfo& info) { return std::min(info.page_count, kMaxSelectablePages); }

Json prop(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

}  // namespace

// The text and the details carry the same figures. PdfInfoTool shortens only the text, so for a
// very long document the details still list all flagged pages.
ToolOutcome pdf_info_outcome(const PdfDocInfo& info) {
  std::string text = fmt::format("Pages: {} ({})\nMean text per page: {} chars\nPer-page signals:", info.page_count,
                                 info.size_class(), info.mean_text_len());
  for (const auto& s : info.signals) {
    // Has to agree with flagged_pages(), which fills the details below; otherwise the marks in the
    // text and the list would name different pages. A share of exactly 0.03 counts as flagged.
    const bool flagged = s.image_count > 0 || s.math >= 0.03;
    fmt::format_to(std::back_inserter(text), "\n  page {}: {} chars, {} images, math {:.4f}{}", s.page, s.text_len,
                   s.image_count, s.math, flagged ? " [flagged]" : "");
  }
  Json details = Json::object();
  details["pages"] = info.page_count;
  details["sizeClass"] = info.size_class();
  details["meanTextLen"] = info.mean_text_len();
  details["flaggedPages"] = info.flagged_pages();
  return ToolOutcome::text(std::move(text)).with_details(std::move(details));
}

std::string PdfInfoTool::description() const {
  return "Per-page signals for a downloaded PDF: text length, image count and math density per page, plus page "
         "count, size class and mean text length. Use it to decide which pages to extract.";
}

Json PdfInfoTool::input_schema() const { return registry::object_schema({fetch_pdf::path_prop()}); }

rt::Task<ToolOutcome> PdfInfoTool::execute(Json args, ToolContext) {
  return run_pdf_work(ctx_, std::move(args), "pdf_info",
                      [](const PdfEngine& engine, const std::filesystem::path& p)
                          -> std::expected<ToolOutcome, std::string> {
                        auto info = engine.info(p);
                        if (!info) return std::unexpected(info.error());
                        auto outcome = pdf_info_outcome(*info);
                        // A reference into the outcome, so the assignment below changes it in
                        // place. The get relies on pdf_info_outcome building text content; with
                        // another kind it would throw.
                        auto& text = std::get<ToolContent::Text>(outcome.content.value).text;
                        text = cap_output(std::move(text));
                        return outcome;
                      });
}

std::string PdfExtractTool::description() const {
  return "Extract the text of chosen pages from a downloaded PDF. `pages` takes `all`, a single page, a range like "
         "`2-5`, or a comma list like `1,3,7-9`. Each page's text is headed by its page number.";
}

Json PdfExtractTool::input_schema() const {
  return registry::object_schema({fetch_pdf::path_prop(), {"pages", prop("string", "Page selection (default `all`)."), false}});
}

rt::Task<ToolOutcome> PdfExtractTool::execute(Json args, ToolContext) {
  // Must be read before the next statement moves args away. The lambda then owns the string, as it
  // runs later on another thread.
  std::string selection = string_arg(args, "pages", "all");
  return run_pdf_work(ctx_, std::move(args), "pdf_extract",
                      [selection = std::move(selection)](const PdfEngine& engine, const std::filesystem::path& p)
                          -> std::expected<ToolOutcome, std::string> {
                        auto info = engine.info(p);
                        if (!info) return std::unexpected(info.error());
                        // The selection can be read only now, because its ranges are clamped to
                        // the document's page count.
                        auto pages = parse_page_spec(selection, selectable_pages(*info));
                        if (!pages) return std::unexpected(pages.error());
                        // A well-formed selection that meets no page, such as "9" in a 3-page
                        // document, is an ordinary answer and not an error. The engine is not
                        // asked to extract an empty list.
                        if (pages->empty()) return ToolOutcome::text("no pages selected");
                        auto texts = engine.extract_pages(p, *pages);
                        if (!texts) return std::unexpected(texts.error());
                        // The cut is made after joining, so the limit covers all pages together
                        // with their headings.
                        return ToolOutcome::text(cap_output(format_extract(*texts)));
                      });
}

std::string PdfSearchTool::description() const {
  return "Search a downloaded PDF's text for a phrase (literal, case-insensitive). Hits come back with page and "
         "line numbers plus surrounding context lines.";
}

Json PdfSearchTool::input_schema() const {
  // Built by hand because prop sets only a type and a description, and this argument also has a
  // minimum.
  Json context = Json::object();
  context["type"] = "integer";
  context["minimum"] = 0;
  context["description"] = "Context lines around each hit (default 3).";
  return registry::object_schema({fetch_pdf::path_prop(),
                    {"query", prop("string", "The text to look for."), true},
                    {"context", std::move(context), false}});
}

rt::Task<ToolOutcome> PdfSearchTool::execute(Json args, ToolContext) {
  std::string query = string_arg(args, "query");
  std::uint64_t context = 3;
  if (args.is_object()) {
    // Only a whole number written as one counts; 2.0 or -1 fall back to 3.
    if (auto it = args.find("context"); it != args.end() && (it->is_number_unsigned() || it->is_number_integer())) {
      // Unsigned values are let through before the signed read, as one above the signed 64-bit
      // maximum would not survive it. A very large context does no harm, because search_hits holds
      // it to the page's line count.
      if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) context = it->get<std::uint64_t>();
    }
  }
  return run_pdf_work(ctx_, std::move(args), "pdf_search",
                      [query = std::move(query), context](const PdfEngine& engine, const std::filesystem::path& p)
                          -> std::expected<ToolOutcome, std::string> {
                        auto info = engine.info(p);
                        if (!info) return std::unexpected(info.error());
                        std::vector<std::uint32_t> all(selectable_pages(*info));
                        // Page numbers start at 1, so a 3-page document gives 1, 2, 3. A document
                        // without pages gives an empty list.
                        std::iota(all.begin(), all.end(), 1u);
                        auto texts = engine.extract_pages(p, all);
                        if (!texts) return std::unexpected(texts.error());
                        // The query is always taken literally here, so "(" is just a character to
                        // find. A missing query arrives as an empty string, which matches every
                        // line.
                        auto hits = search_pages(*texts, query, true, context);
                        if (!hits) return std::unexpected(hits.error());
                        // When nothing matches, this is the "no matches found" text, returned as a
                        // normal answer.
                        return ToolOutcome::text(cap_output(std::move(*hits)));
                      });
}

}  // namespace veltrani::tools
