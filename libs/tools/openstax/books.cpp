/*
 * Finds the textbooks in an organization's repositories and works out which collection file holds
 * each one. list_books pages through the repository names, then starts one examine_repo task per
 * name; the tasks share a semaphore and a cancellation token and send their results back over one
 * channel. container reads a repository's manifest and is the common step behind listing,
 * resolving and metadata, each of which has its own answer when there is no manifest.
 * book_schema_prop and book_arg both go through DefaultBook::checked, so the description of the
 * argument and its handling agree.
 */
#include "tools/openstax/books.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/rt/channel.h"
#include "platform/rt/runtime.h"
#include "tools/openstax/client.h"
#include "tools/openstax/collection.h"
#include "tools/openstax/ids.h"

namespace veltrani::tools::openstax {
namespace {

using core::Json;

// Removed by collection_stem and added by parse_container, so both have to use the same text.
constexpr std::string_view kCollectionSuffix = ".collection.xml";

// The slug of a "{slug}.collection.xml" file name, when it is valid.
std::optional<std::string_view> collection_stem(std::string_view file) {
  // The stem returned is a view into `file` and lasts only as long as the text behind it.
  if (file.size() < kCollectionSuffix.size() || !file.ends_with(kCollectionSuffix)) return std::nullopt;
  const auto stem = file.substr(0, file.size() - kCollectionSuffix.size());
  if (!is_valid_slug(stem)) return std::nullopt;
  return stem;
}

// A JSON array, or the reader's complaint.
std::expected<Json, std::string> read_array(std::string_view text) {
  // Covers both bad JSON and valid JSON of another type. The message names no source, so callers
  // put their own context in front.
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(value.error().message());
  if (!value->is_array()) return std::unexpected(core::json::invalid_type(*value, "a sequence"));
  return std::move(*value);
}

// A non-object, a missing key and a value that is not a string all give the empty view, so callers
// cannot tell them from an empty string. Otherwise the view points into `object`, which must
// outlive it; callers copy what they keep.
std::string_view string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Cancels the scope's token when the owning frame goes, so that tasks it
// started stop with it.
struct CancelOnExit {
  // Being a destructor, this runs on each way out of the frame: an early co_return, the normal end
  // or an exception.
  rt::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

// Sends one message per repository whatever happens, because list_books waits for as many messages
// as it started tasks. On an exception `books` is still empty, and the empty list is sent. The
// parameters are taken by value so that the spawned coroutine owns them and does not depend on the
// loop that started it.
rt::Task<void> examine_repo(std::shared_ptr<const OpenStaxClient> client, std::string repository,
                            std::shared_ptr<rt::Semaphore> limit, rt::CancellationToken cancel,
                            rt::UnboundedChannel<std::vector<ListedBook>> results) {
  std::vector<ListedBook> books;
  try {
    auto examining = books_in_repo(std::move(client), std::move(repository), std::move(limit), std::move(cancel));
    books = co_await std::move(examining);
  } catch (...) {
    // A repository that cannot be examined is left out.
  }
  results.send(std::move(books));
}

}  // namespace

// A configured book whose id does not parse is treated as if a book were required, so a bad
// setting leads to a request for a book and not to lookups with an unusable id.
DefaultBook DefaultBook::checked() const {
  if (kind == Kind::Book && !parse_book_ref(id)) return required();
  return *this;
}

// The text for each kind has to match what book_arg does when the argument is left out: use the
// default, or answer with an error. Change the two together.
Json book_schema_prop(const DefaultBook& fallback) {
  const DefaultBook d = fallback.checked();
  std::string description;
  switch (d.kind) {
    case DefaultBook::Kind::Unset:
    case DefaultBook::Kind::Book:
      // After checked() a Book id is known to parse, so it can be offered as the default.
      description = fmt::format("Book id from openstax_books; omit for the default ({}).",
                                d.kind == DefaultBook::Kind::Book ? std::string_view(d.id) : kDefaultBook);
      break;
    case DefaultBook::Kind::Required:
      description = "Book id from openstax_books. Required in this session: there is no default book.";
      break;
    case DefaultBook::Kind::Optional:
      description =
          "Book id from openstax_books. This session has no default book: a textbook is optional here, so pass the "
          "id of one only when it genuinely fits.";
      break;
  }
  Json prop = Json::object();
  prop["type"] = "string";
  prop["description"] = std::move(description);
  return prop;
}

// A book given in the call wins over the session's default. An invalid one is an error and does
// not fall back, so a mistyped id is not silently answered from another book. An empty or
// non-string "book" counts as left out.
std::expected<std::string, ToolOutcome> book_arg(const Json& args, const DefaultBook& fallback) {
  if (const auto given = string_member(args, "book"); !given.empty()) {
    if (parse_book_ref(given)) return std::string(given);
    return std::unexpected(ToolOutcome::error(fmt::format(
        "{} is not a valid book id \u2014 book ids look like osbooks-<name> in lowercase (letters, digits, dots, "
        "hyphens), e.g. {}, or osbooks-<bundle>/<book-slug> for a book inside a bundle repo; openstax_books lists "
        "them.",
        given, kDefaultBook)));
  }
  const DefaultBook d = fallback.checked();
  switch (d.kind) {
    case DefaultBook::Kind::Unset: return std::string(kDefaultBook);
    case DefaultBook::Kind::Book: return d.id;
    // Leaves the switch for the error at the end of the function.
    case DefaultBook::Kind::Required: break;
    case DefaultBook::Kind::Optional:
      return std::unexpected(ToolOutcome::error(
          "this session has no default book \u2014 textbooks are optional here; if one would genuinely help, find "
          "it with openstax_books and pass `book`"));
  }
  return std::unexpected(
      ToolOutcome::error("no default book for this session \u2014 call openstax_books and pass `book`"));
}

// Walks the tree depth first and adds a parent before its children, so `out` is in document order
// and holds books at any depth. The pointers lead into `nodes`, which must stay alive and
// unchanged while they are used.
void collect_books(const std::vector<xml::Node>& nodes, std::vector<const xml::Element*>& out) {
  for (const auto& node : nodes) {
    const xml::Element* element = node.element();
    if (!element) continue;
    if (element->name == "book") out.push_back(element);
    collect_books(element->children, out);
  }
}

// Entries without a valid slug are skipped and do not fail the rest, so the result may be empty.
// Document order is kept, and it matters: resolve_collection and book_meta take the first book
// when a reference has no slug.
std::vector<ContainerBook> parse_container(std::string_view text) {
  const auto nodes = xml::parse(text);
  std::vector<const xml::Element*> elements;
  collect_books(nodes, elements);
  std::vector<ContainerBook> books;
  for (const auto* element : elements) {
    auto slug_attr = element->attr("slug");
    if (!slug_attr) continue;
    const auto slug = core::utf8::trim(*slug_attr);
    if (!is_valid_slug(slug)) continue;
    // The file name that follows from the slug, kept unless href names a valid collection file.
    std::string collection = std::string(slug) + std::string(kCollectionSuffix);
    if (auto href = element->attr("href")) {
      // Only the part after the last slash is used: "../collections/algebra.collection.xml" gives
      // "algebra.collection.xml". Without a slash the whole href is taken.
      const auto last = href->substr(href->rfind('/') == std::string_view::npos ? 0 : href->rfind('/') + 1);
      if (collection_stem(last)) collection = std::string(last);
    }
    books.push_back({std::string(slug), std::move(collection)});
  }
  return books;
}

// Gives nullopt both when the fetch fails and when the manifest lists no usable book, so the
// reason is lost to callers. A value is never an empty vector, which is why callers use front()
// without a check.
rt::Task<std::optional<std::vector<ContainerBook>>> container(std::shared_ptr<const OpenStaxClient> client,
                                                             std::string repository, rt::CancellationToken cancel) {
  auto fetching = client->raw_get(fmt::format("/{}/{}/{}/META-INF/books.xml", kOrg, repository, kBranch), cancel);
  auto text = co_await std::move(fetching);
  if (!text) co_return std::nullopt;
  auto books = parse_container(*text);
  if (books.empty()) co_return std::nullopt;
  co_return books;
}

rt::Task<std::vector<ListedBook>> books_in_repo(std::shared_ptr<const OpenStaxClient> client, std::string repository,
                                                std::shared_ptr<rt::Semaphore> limit, rt::CancellationToken cancel) {
  auto acquiring = limit->acquire(cancel);
  // The permit is a local of the coroutine, so it is held through the manifest fetch and the
  // metadata fetches. That limits repositories worked on at once, not single requests.
  auto permit = co_await std::move(acquiring);
  std::vector<ListedBook> out;
  // No permit means the repository is not examined, and it adds nothing to the list.
  if (!permit) co_return out;
  auto reading = container(client, repository, cancel);
  auto manifest = co_await std::move(reading);
  // Without a manifest the repository itself is listed as one book, with a title made from its
  // name and no license.
  if (!manifest) {
    out.push_back({repository, book_title(repository), std::nullopt});
    co_return out;
  }
  // A lone book goes by the repository name. In a bundle each id is "repository/slug", the form
  // that parse_book_ref splits again.
  const bool single = manifest->size() == 1;
  for (const auto& book : *manifest) {
    std::string id = single ? repository : fmt::format("{}/{}", repository, book.slug);
    auto fetching = full_meta_of(client, repository, book.collection, cancel);
    auto meta = co_await std::move(fetching);
    // Has to come before the push_back below, which moves `id` away.
    std::string title = meta.title ? std::move(*meta.title) : book_title(single ? repository : id);
    out.push_back({std::move(id), std::move(title), std::move(meta.license)});
  }
  co_return out;
}

rt::Task<std::expected<std::vector<ListedBook>, std::string>> list_books(std::shared_ptr<const OpenStaxClient> client,
                                                                         rt::CancellationToken cancel) {
  std::vector<std::string> names;
  // An error on one page fails the whole listing and no partial list is returned. kListingPages
  // caps the number of requests even if full pages keep coming.
  for (int page = 1; page <= kListingPages; ++page) {
    auto fetching = client->api_get(fmt::format("/orgs/{}/repos?per_page={}&page={}", kOrg, kListingPageSize, page),
                                    cancel);
    auto text = co_await std::move(fetching);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto listing = read_array(*text);
    if (!listing) co_return std::unexpected(fmt::format("unexpected book-listing payload: {}", listing.error()));
    for (const auto& repo : *listing) {
      const auto name = string_member(repo, "name");
      if (is_valid_book_id(name)) names.emplace_back(name);
    }
    // A page that is not full is the last one. The count is of raw entries, not of accepted names,
    // since the filter above may drop many from a full page.
    if (listing->size() < kListingPageSize) break;
  }
  // std::unique removes only neighbours, hence the sort. Each repository is then examined once,
  // even if it turned up on two pages.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // Cancelling on exit goes through a child of `cancel`, because the caller's own token is not
  // this function's to cancel.
  CancelOnExit scope{cancel.child()};
  auto limit = std::make_shared<rt::Semaphore>(kReposAtOnce);
  rt::UnboundedChannel<std::vector<ListedBook>> results;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The strings are moved out, but `names` keeps its size, which the receiving loop uses as the
  // number of tasks.
  for (auto& name : names) rt::spawn(executor, examine_repo(client, std::move(name), limit, scope.token, results));

  std::vector<ListedBook> books;
  // One receive per task, in the order they finish, so the books arrive unsorted.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto receiving = results.recv();
    auto listed = co_await std::move(receiving);
    if (!listed) break;
    std::move(listed->begin(), listed->end(), std::back_inserter(books));
  }
  // Ids start with the repository name, so equal ids come from one manifest that repeats a slug.
  // The stable sort keeps those in manifest order, and the first of them survives.
  std::stable_sort(books.begin(), books.end(), [](const ListedBook& a, const ListedBook& b) { return a.id < b.id; });
  books.erase(std::unique(books.begin(), books.end(),
                          [](const ListedBook& a, const ListedBook& b) { return a.id == b.id; }),
              books.end());
  co_return books;
}

// Stands in for the manifest by listing the repository's collections directory. With a slug only
// the file of that name will do; without one the first by name is taken.
rt::Task<std::expected<std::string, std::string>> listed_collection(std::shared_ptr<const OpenStaxClient> client,
                                                                    std::string repository,
                                                                    std::optional<std::string> slug,
                                                                    rt::CancellationToken cancel) {
  auto fetching = client->api_get(fmt::format("/repos/{}/{}/contents/collections", kOrg, repository), cancel);
  auto text = co_await std::move(fetching);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto listing = read_array(*text);
  if (!listing) {
    co_return std::unexpected(fmt::format("unexpected collections listing for {}: {}", repository, listing.error()));
  }
  std::vector<std::string> files;
  for (const auto& entry : *listing) {
    const auto name = string_member(entry, "name");
    if (collection_stem(name)) files.emplace_back(name);
  }
  // Sorting makes the choice independent of the order in which the server lists the files.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // The dereference relies on the filter above: `files` holds only names that have a stem.
    if (!slug || *collection_stem(file) == *slug) co_return file;
  }
  co_return std::unexpected(fmt::format("{} has no collection manifest", repository));
}

// Gives the repository and the collection file name, in that order. A manifest has the final say:
// if it exists but lacks the slug, the result is an error and the collections directory is not
// searched.
rt::Task<std::expected<std::pair<std::string, std::string>, std::string>> resolve_collection(
    std::shared_ptr<const OpenStaxClient> client, std::string reference, rt::CancellationToken cancel) {
  const auto ref = parse_book_ref(reference);
  if (!ref) co_return std::unexpected(fmt::format("{} is not a valid book id", reference));
  std::string repository(ref->repository);
  std::optional<std::string> slug;
  if (ref->slug) slug = std::string(*ref->slug);

  auto reading = container(client, repository, cancel);
  auto manifest = co_await std::move(reading);
  if (manifest) {
    // A bundle named without a slug stands for its first book.
    if (!slug) co_return std::pair{repository, manifest->front().collection};
    for (const auto& book : *manifest) {
      if (book.slug == *slug) co_return std::pair{repository, book.collection};
    }
    co_return std::unexpected(fmt::format("{} has no book {} \u2014 openstax_books lists the bundle's book ids",
                                          repository, core::utf8::debug_quoted(*slug)));
  }
  auto listing = listed_collection(client, repository, slug, cancel);
  auto file = co_await std::move(listing);
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return std::pair{std::move(repository), std::move(*file)};
}

// A reference that does not parse, a repository without a manifest and an unknown slug all give
// the same fallback, which has only a title made from the reference. Unlike resolve_collection,
// this does not search the collections directory.
rt::Task<BookMeta> book_meta(std::shared_ptr<const OpenStaxClient> client, std::string reference,
                             rt::CancellationToken cancel) {
  BookMeta fallback{book_title(reference), std::nullopt, std::nullopt, {}};
  const auto ref = parse_book_ref(reference);
  if (!ref) co_return fallback;
  const std::string repository(ref->repository);
  auto reading = container(client, repository, cancel);
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return fallback;
  // Points into `manifest`, which must not be changed while `chosen` is in use.
  const ContainerBook* chosen = &manifest->front();
  if (ref->slug) {
    auto it = std::find_if(manifest->begin(), manifest->end(),
                           [&](const ContainerBook& b) { return b.slug == *ref->slug; });
    if (it == manifest->end()) co_return fallback;
    chosen = &*it;
  }
  auto fetching = full_meta_of(client, repository, chosen->collection, cancel);
  auto meta = co_await std::move(fetching);
  BookMeta out;
  // Gaps are filled field by field: the title from the reference, the slug from the manifest.
  // License and authors have no substitute and stay as the metadata gave them.
  out.title = meta.title ? std::move(*meta.title) : std::move(fallback.title);
  out.slug = meta.slug ? std::move(meta.slug) : std::optional<std::string>(chosen->slug);
  out.license = std::move(meta.license);
  out.authors = std::move(meta.authors);
  co_return out;
}

}  // namespace veltrani::tools::openstax
