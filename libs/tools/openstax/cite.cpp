/*
 * Builds the citation record of a book from its own metadata and the publisher's catalogue.
 * OpenStaxClient::book_source gets the catalogue text from the cache or the site, parse_catalog
 * turns it into entries, and the entry with the same slug is handed to cite::book_source, which
 * fills the record. A catalogue that cannot be had or read costs only the details it would have
 * added: the record is still returned.
 */
#include "tools/openstax/cite.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "tools/openstax/client.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::openstax {
namespace cite {
namespace {

using core::Json;

// Gives null for a missing key and also for a value that is no object, so look-ups can be chained
// over malformed input. The pointer refers into `object` and is valid only as long as that is
// neither changed nor destroyed.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Works in two passes, because whether juniors are dropped is known only after every entry has
// been seen. With Ada senior, Ben not and Dee senior, the result is Ada and Dee; with nobody
// marked, all are kept. The collected names are views into the JSON behind `list`.
std::vector<citation::Name> catalog_authors(const Json* list) {
  struct Named {
    std::string_view name;
    bool senior;
  };
  std::vector<Named> named;
  if (list && list->is_array()) {
    for (const auto& author : *list) {
      const Json* value = member(author, "value");
      const Json* name = value ? member(*value, "name") : nullptr;
      if (!name || !name->is_string()) continue;
      const auto trimmed = core::utf8::trim(name->get_ref<const std::string&>());
      // "Featuring" entries are left out before seniority is counted, so one that is marked senior
      // cannot push out the real authors.
      if (trimmed.empty() || unicode::to_lower(trimmed).starts_with("featuring ")) continue;
      const Json* senior = member(*value, "senior_author");
      // Only a JSON true counts; a string such as "yes" leaves the author unmarked.
      named.push_back({trimmed, senior && senior->is_boolean() && senior->get<bool>()});
    }
  }
  const bool any_senior = std::any_of(named.begin(), named.end(), [](const Named& n) { return n.senior; });
  std::vector<citation::Name> names;
  for (const auto& n : named) {
    if (any_senior && !n.senior) continue;
    if (auto name = citation::Name::from_display(n.name)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace

std::vector<CatalogBook> parse_catalog(std::string_view text) {
  std::vector<CatalogBook> books;
  auto document = core::parse_json(text);
  if (!document) return books;
  const Json* items = member(*document, "items");
  if (!items || !items->is_array()) return books;
  for (const auto& item : *items) {
    const Json* meta = member(item, "meta");
    const Json* slug = meta ? member(*meta, "slug") : nullptr;
    // Entries are looked up by slug, so one without a usable slug is skipped. Bad authors or a bad
    // date only leave those fields empty.
    if (!slug || !slug->is_string()) continue;
    const auto trimmed = core::utf8::trim(slug->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    CatalogBook book{std::string(trimmed), catalog_authors(member(item, "authors")), std::nullopt};
    if (const Json* date = member(item, "publish_date"); date && date->is_string()) {
      book.published = citation::Date::parse_iso(date->get_ref<const std::string&>());
    }
    books.push_back(std::move(book));
  }
  return books;
}

citation::Source book_source(std::string_view title, const std::optional<std::string>& slug,
                             const std::optional<License>& license, const CatalogBook* book,
                             const std::optional<std::string>& section) {
  citation::Source source;
  source.kind = citation::SourceKind::Textbook;
  source.title = std::string(core::utf8::trim(title));
  if (book) {
    source.authors = book->authors;
    source.date = book->published;
  }
  source.publisher = "OpenStax";
  // The link uses the public page base and not the client's site base, so a client pointed at
  // another host still cites the same page.
  if (slug) source.url = fmt::format("{}/details/books/{}", kBookPageBase, *slug);
  if (section) {
    const auto trimmed = core::utf8::trim(*section);
    if (!trimmed.empty() && trimmed != "(untitled section)") source.section = std::string(trimmed);
  }
  if (license) source.license = citation::SourceLicense{license->name, license->url};
  return source;
}

}  // namespace cite

rt::Task<citation::Source> OpenStaxClient::book_source(std::string title, std::vector<citation::Name> authors,
                                                       std::optional<std::string> slug,
                                                       std::optional<License> license,
                                                       std::optional<std::string> section,
                                                       rt::CancellationToken cancel) const {
  // Keeps the client alive while the coroutine is suspended, even if the caller drops its own
  // pointer.
  auto self = shared_from_this();
  std::optional<std::string> catalog;
  // Without a slug no entry could be matched, so the catalogue is not requested. This also means
  // that `catalog` is set only when `slug` is, which the comparison with *slug further down relies
  // on.
  if (slug && settings_.site_base) {
    const std::string url = *settings_.site_base + std::string(cite::kCatalogPath);
    catalog = cached(url);
    if (!catalog) {
      auto getting = get_transient_retry(url, Route::Site, cancel);
      auto answer = co_await std::move(getting);
      if (answer && answer->status >= 200 && answer->status <= 299 && answer->body) {
        // The text is stored before it is moved from. Failed answers are not stored, so the next
        // citation asks again.
        store(url, *answer->body);
        catalog = std::move(*answer->body);
      }
    }
  }
  std::optional<cite::CatalogBook> book;
  if (catalog) {
    for (auto& entry : cite::parse_catalog(*catalog)) {
      if (entry.slug == *slug) {
        book = std::move(entry);
        break;
      }
    }
  }
  // The cite:: prefix is needed, because inside this method a plain book_source means the method
  // itself. Authors passed by the caller replace the catalogue's, so this has to come after the
  // record is filled.
  auto source = cite::book_source(title, slug, license, book ? &*book : nullptr, section);
  if (!authors.empty()) source.authors = std::move(authors);
  co_return source;
}

}  // namespace veltrani::tools::openstax
