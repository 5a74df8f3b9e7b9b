// Finding books: the `book` argument of the table-of-contents and read
// tools, repository manifests (META-INF/books.xml), the list of every book
// of the organisation, a book reference resolved to its collection file,
// and a book's metadata for attribution and citation.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/task.h"
#include "tools/citation/names.h"
#include "tools/framework/tool.h"
#include "tools/openstax/license.h"
#include "tools/xml/xml.h"

namespace veltrani::tools::openstax {

class OpenStaxClient;

inline constexpr std::size_t kListingPageSize = 100;
inline constexpr int kListingPages = 10;
inline constexpr std::size_t kReposAtOnce = 8;

// What the tools do when the model leaves `book` out. A Book default that
// is not a valid reference counts as Required: it never reaches a path.
struct DefaultBook {
  enum class Kind : std::uint8_t { Unset, Book, Required, Optional };
  Kind kind = Kind::Unset;
  std::string id;  // for Book

  static DefaultBook book(std::string id) { return {Kind::Book, std::move(id)}; }
  static DefaultBook required() { return {Kind::Required, {}}; }
  static DefaultBook optional() { return {Kind::Optional, {}}; }

  // The same setting with an invalid Book id turned into Required.
  DefaultBook checked() const;

  bool operator==(const DefaultBook&) const = default;
};

struct ListedBook {
  std::string id;     // "osbooks-x" or "osbooks-bundle/slug"
  std::string title;  // collection title, else book_title(id)
  std::optional<License> license;
  bool operator==(const ListedBook&) const = default;
};

struct ContainerBook {
  std::string slug;
  std::string collection;  // "{slug}.collection.xml" or the manifest's own file name
  bool operator==(const ContainerBook&) const = default;
};

struct BookMeta {
  std::string title;
  std::optional<std::string> slug;
  std::optional<License> license;
  std::vector<citation::Name> authors;
};

// {"type": "string", "description": ...} worded for the default.
core::Json book_schema_prop(const DefaultBook& fallback);

// The call's book id: a non-empty string "book" member when it is a valid
// reference (else an error outcome), otherwise the default's.
std::expected<std::string, ToolOutcome> book_arg(const core::Json& args, const DefaultBook& fallback);

// Every element named "book", in document order, nested ones included.
void collect_books(const std::vector<xml::Node>& nodes, std::vector<const xml::Element*>& out);
// The manifest's books that have a valid slug.
std::vector<ContainerBook> parse_container(std::string_view text);
// The repository's manifest books; none when it cannot be fetched or lists none.
rt::Task<std::optional<std::vector<ContainerBook>>> container(std::shared_ptr<const OpenStaxClient> client,
                                                             std::string repository, rt::CancellationToken cancel);

// Every book of every "osbooks-" repository, sorted by id. Fails only when
// a listing page cannot be had.
rt::Task<std::expected<std::vector<ListedBook>, std::string>> list_books(std::shared_ptr<const OpenStaxClient> client,
                                                                         rt::CancellationToken cancel);
// One repository's books, examined under one permit of `limit`.
rt::Task<std::vector<ListedBook>> books_in_repo(std::shared_ptr<const OpenStaxClient> client, std::string repository,
                                                std::shared_ptr<rt::Semaphore> limit, rt::CancellationToken cancel);

// (repository, collection file) of a reference.
rt::Task<std::expected<std::pair<std::string, std::string>, std::string>> resolve_collection(
    std::shared_ptr<const OpenStaxClient> client, std::string reference, rt::CancellationToken cancel);
// The collection file of a repository without a manifest, from the
// repository's "collections" folder listing.
rt::Task<std::expected<std::string, std::string>> listed_collection(std::shared_ptr<const OpenStaxClient> client,
                                                                    std::string repository,
                                                                    std::optional<std::string> slug,
                                                                    rt::CancellationToken cancel);

// Title, slug, licence and authors of a reference; a fallback made from the
// reference alone when anything is missing. Never fails.
rt::Task<BookMeta> book_meta(std::shared_ptr<const OpenStaxClient> client, std::string reference,
                             rt::CancellationToken cancel);

}  // namespace veltrani::tools::openstax
