#include "tools/openstax/tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "tools/citation/citation.h"
#include "tools/framework/registry.h"
#include "tools/openstax/collection.h"
#include "tools/openstax/figure.h"
#include "tools/openstax/ids.h"
#include "tools/openstax/module.h"
#include "tools/openstax/toc.h"

namespace veltrani::tools::openstax {
namespace {

Json license_json(const std::optional<License>& license) {
  if (!license) return nullptr;
  Json out = Json::object();
  out["name"] = license->name;
  out["url"] = license->url;
  return out;
}

std::string cite_line(citation::CitationStyle style, const std::string& formatted) {
  return fmt::format("Cite as ({}): {}", style.label(), formatted);
}

// A module of up to a few hundred kilobytes takes milliseconds to convert:
// off the task threads.
rt::Task<ParsedModule> parse_off_executor(std::string cnxml) {
  return rt::spawn_blocking([cnxml = std::move(cnxml)] { return parse_module(cnxml); });
}

}  // namespace

std::string OpenStaxBooksTool::description() const {
  return "List the OpenStax textbooks available to read (openly licensed; each book states its own Creative Commons "
         "license). Each line is a book id with its title; a repo bundling several books lists each as <repo>/<book>. "
         "Pass an id to openstax_toc or openstax_read, or omit it to use the default book.";
}

Json OpenStaxBooksTool::input_schema() const { return registry::object_schema({}); }

rt::Task<ToolOutcome> OpenStaxBooksTool::execute(Json, ToolContext ctx) {
  auto listing = list_books(client_, ctx.cancel);
  auto books = co_await std::move(listing);
  if (!books) co_return ToolOutcome::error(std::move(books.error()));
  std::string text;
  Json list = Json::array();
  for (const auto& book : *books) {
    if (!text.empty()) text.push_back('\n');
    text += fmt::format("{} \u2014 {}", book.id, book.title);
    Json entry = Json::object();
    entry["id"] = book.id;
    entry["title"] = book.title;
    entry["license"] = license_json(book.license);
    list.push_back(std::move(entry));
  }
  Json details = Json::object();
  details["count"] = books->size();
  details["books"] = std::move(list);
  co_return ToolOutcome::text(std::move(text)).with_details(std::move(details));
}

std::string OpenStaxTocTool::description() const {
  return "Show a book's table of contents: one line per chapter with the module ids it contains. Read a module with "
         "openstax_read.";
}

Json OpenStaxTocTool::input_schema() const {
  return registry::object_schema({{"book", book_schema_prop(default_book_), false}});
}

rt::Task<ToolOutcome> OpenStaxTocTool::execute(Json args, ToolContext ctx) {
  auto reference = book_arg(args, default_book_);
  if (!reference) co_return std::move(reference.error());
  const auto client = client_;
  auto resolving = resolve_collection(client, *reference, ctx.cancel);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return ToolOutcome::error(std::move(resolved.error()));
  const auto& [repository, file] = *resolved;
  auto fetching = client->raw_get(fmt::format("/{}/{}/{}/collections/{}", kOrg, repository, kBranch, file), ctx.cancel);
  auto text = co_await std::move(fetching);
  if (!text) co_return ToolOutcome::error(std::move(text.error()));

  std::string title = collection_title(*text).value_or(book_title(*reference));
  auto license = collection_license(*text);
  const auto chapters = parse_toc(*text);
  std::string out;
  for (const auto& chapter : chapters) {
    out += fmt::format("{} \u2014 {}\n", chapter.title, fmt::join(chapter.modules, ", "));
  }
  out += attribution(title, license);

  const auto style = this->style();
  auto citing = client->book_source(title, collection_authors(*text), collection_slug(*text), license, std::nullopt,
                                    ctx.cancel);
  const auto source = co_await std::move(citing);
  const std::string formatted = citation::citation(source, style);
  out += "\n" + cite_line(style, formatted);

  Json details = Json::object();
  details["book"] = *reference;
  details["chapters"] = chapters.size();
  details["citation"] = formatted;
  details["citationStyle"] = style.id();
  co_return ToolOutcome::text(std::move(out)).with_details(std::move(details));
}

std::string OpenStaxReadTool::description() const {
  return "Read one section (module) of an OpenStax book: its title, the text, any figures, and a citation for the "
         "section in the learner's citation style. When figures are listed, embed the relevant ones in your reply "
         "exactly as written \u2014 never alter the URLs or add parameters. Cite the section with the citation line "
         "exactly as given.";
}

Json OpenStaxReadTool::input_schema() const {
  Json module_id = Json::object();
  module_id["type"] = "string";
  module_id["description"] = "Module id like m58802, from openstax_toc.";
  return registry::object_schema(
      {{"book", book_schema_prop(default_book_), false}, {"moduleId", std::move(module_id), true}});
}

rt::Task<ToolOutcome> OpenStaxReadTool::execute(Json args, ToolContext ctx) {
  auto reference = book_arg(args, default_book_);
  if (!reference) co_return std::move(reference.error());
  std::string module_id;
  if (auto it = args.find("moduleId"); it != args.end() && it->is_string()) module_id = it->get<std::string>();
  if (!is_module_id(module_id)) {
    co_return ToolOutcome::error(fmt::format(
        "{} is not a module id \u2014 module ids are the letter m plus digits, e.g. m58802; openstax_toc lists each "
        "chapter's module ids.",
        core::utf8::debug_quoted(module_id)));
  }
  // A reference that does not parse never gets here: book_arg refuses it.
  const auto ref = parse_book_ref(*reference);
  const std::string repository(ref ? ref->repository : std::string_view(*reference));
  const auto client = client_;

  auto fetching = client->raw_get_sourced(
      fmt::format("/{}/{}/{}/modules/{}/index.cnxml", kOrg, repository, kBranch, module_id), ctx.cancel);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    co_return ToolOutcome::error(
        fmt::format("could not read module {} of {}: {}", module_id, *reference, fetched.error()));
  }
  const bool from_mirror = fetched->from_mirror;
  auto parsing = parse_off_executor(std::move(fetched->text));
  const ParsedModule module = co_await std::move(parsing);

  const auto links = figure_links(repository, module_id, module.figures,
                                  from_mirror ? client->settings().mirror_base : std::nullopt);
  std::string out = fmt::format("# {}\n\n{}{}", module.title, module.text, figure_list(links));

  auto reading = book_meta(client, *reference, ctx.cancel);
  BookMeta meta = co_await std::move(reading);
  out += "\n\n" + attribution(meta.title, meta.license);

  const auto style = this->style();
  auto citing = client->book_source(meta.title, meta.authors, meta.slug, meta.license, module.title, ctx.cancel);
  const auto source = co_await std::move(citing);
  const std::string formatted = citation::citation(source, style);
  out += "\n" + cite_line(style, formatted);

  Json details = Json::object();
  details["book"] = *reference;
  details["moduleId"] = module_id;
  details["figures"] = links.size();
  details["citation"] = formatted;
  details["citationStyle"] = style.id();
  details["source"] = source.to_json();
  co_return ToolOutcome::text(std::move(out)).with_details(std::move(details));
}

}  // namespace veltrani::tools::openstax
