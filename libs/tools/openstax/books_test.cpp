/*
 * These tests run the book functions against fake API and raw-file hosts, through a real
 * OpenStaxClient whose coroutines are driven to completion on a test runtime. The BooksTest
 * fixture fills the hosts with repositories, and its tests then compare listings, resolved
 * collection files and metadata with what those repositories hold. Some tests also script bad
 * replies or read the hosts' request log, which shows what was served from the client's cache. The
 * manifest parser and the `book` argument need no host and are tested on plain values.
 */
#include "tools/openstax/books.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/textbook_hosts.h"
#include "platform/rt/runtime.h"
#include "tools/openstax/client.h"
#include "tools/openstax/ids.h"

namespace veltrani::tools::openstax {
namespace {

using namespace std::chrono_literals;
using fakes::HostReply;
using fakes::TextbookHost;

// The collection files below give this licence as an http URL with the text "CC", so comparing
// with this value also checks that the name and the https URL are derived from that link.
const License kCcBy{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"};

// The module inside the content has a title of its own, "Preface", so a reader that took the wrong
// md:title element would be noticed. `extra` lands inside the metadata, directly after the book
// title.
std::string collection(std::string_view title, std::string_view extra = "") {
  return fmt::format(R"(<col:collection xmlns:col="c" authors="Ada Rivera, Ben Osei"><col:metadata>
<md:title>{}</md:title>{}<md:license url="http://creativecommons.org/licenses/by/4.0/">CC</md:license>
</col:metadata><col:content><col:module document="m1"><md:title>Preface</md:title></col:module></col:content>
</col:collection>)",
                     title, extra);
}

// Three book repositories among non-book ones: a one-book repository, a
// bundle of two books (one whose collection file is missing) and a
// repository without a manifest.
class BooksTest : public ::testing::Test {
 protected:
  // The 98 archive repositories and the four others make 102, more than one listing page of 100,
  // so a listing must ask for page 2 as well. The cnx repositories must not show up in any result.
  BooksTest() {
    for (int i = 0; i < 98; ++i) hosts.add_repo(fmt::format("cnx-archive-{}", i));
    hosts.add_repo("osbooks-plain");
    // The spaces around the slug and the "../collections/" in the href are deliberate: the slug
    // has to be trimmed, and only the last part of the href may be kept as the file name.
    hosts.add_file("osbooks-physics", "META-INF/books.xml",
                   R"(<container><book slug=" college-physics " href="../collections/college-physics.collection.xml"/></container>)");
    hosts.add_file("osbooks-physics", "collections/college-physics.collection.xml",
                   collection("College\n Physics", "<md:slug>college-physics-2e</md:slug>"));
    // Only alpha, beta and gamma count here. The other entries have no slug, an uppercase slug and
    // one that starts with a hyphen. Beta and gamma are nested, so they are found only if the
    // search goes below the top level.
    hosts.add_file("osbooks-bundle", "META-INF/books.xml", R"(<?xml version="1.0"?>
<container xmlns="https://openstax.org/namespaces/book-container">
  <book slug="alpha" href="/elsewhere/alpha-book.collection.xml"/>
  <book href="nameless.collection.xml"/>
  <book slug="Upper"/>
  <book slug="-dash"/>
  <group><book slug="beta"><book slug="gamma" href="gamma.xml"/></book></group>
</container>)");
    hosts.add_file("osbooks-bundle", "collections/alpha-book.collection.xml", collection("Alpha Book"));
    // This is a bare title element without metadata or licence, so the listing should still get
    // "Gamma Book" from it but no licence. Beta gets no collection file at all, which makes its
    // title come from the id.
    hosts.add_file("osbooks-bundle", "collections/gamma.collection.xml", "<md:title>Gamma Book</md:title>");
    hosts.add_file("osbooks-plain", "collections/zeta.collection.xml", collection("Zeta"));
    hosts.add_file("osbooks-plain", "collections/plain.collection.xml", collection("Plain"));
    hosts.add_file("osbooks-plain", "collections/Upper.collection.xml", collection("Upper"));
    hosts.add_file("osbooks-plain", "collections/notes.txt", "x");
    hosts.add_repo("cnx-user-books");
  }

  std::shared_ptr<OpenStaxClient> make() {
    // The last three settings are empty, so there is no mirror, publisher site or token, and each
    // request goes to one of the two fake hosts.
    ClientSettings settings{hosts.base(TextbookHost::Api), hosts.base(TextbookHost::Raw), std::nullopt,
                            std::nullopt, std::nullopt};
    ClientTimings timings;
    // The client pauses before its second attempt, and the server-error case goes through that
    // pause, so it is kept short here.
    timings.retry_pause = 1ms;
    return OpenStaxClient::build(std::move(settings), timings);
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  fakes::TextbookHosts hosts;
  rt::Runtime runtime{2, 2};
};

// The expected list covers each way to a title: alpha and physics from full collection files,
// gamma from a bare title, and beta and plain from their ids. The line break in "College\n
// Physics" has to collapse to one space.
TEST_F(BooksTest, ListsEveryBookAcrossPagesSortedById) {
  auto client = make();
  auto books = run(list_books(client, {}));
  ASSERT_TRUE(books) << books.error();
  const std::vector<ListedBook> expected = {
      {"osbooks-bundle/alpha", "Alpha Book", kCcBy},
      {"osbooks-bundle/beta", "Beta", std::nullopt},
      {"osbooks-bundle/gamma", "Gamma Book", std::nullopt},
      {"osbooks-physics", "College Physics", kCcBy},
      {"osbooks-plain", "Plain", std::nullopt},
  };
  EXPECT_EQ(*books, expected);
  EXPECT_EQ(hosts.targets(TextbookHost::Api),
            (std::vector<std::string>{"/orgs/openstax/repos?per_page=100&page=1",
                                      "/orgs/openstax/repos?per_page=100&page=2"}));

  // What was read is cached: a second listing asks only for the two files
  // that were missing.
  const auto asked = hosts.requests().size();
  EXPECT_EQ(run(list_books(client, {})), books);
  std::vector<std::string> again;
  for (std::size_t i = asked; i < hosts.requests().size(); ++i) again.push_back(hosts.requests()[i].target);
  std::sort(again.begin(), again.end());
  // Only successful answers are stored by the client, so the two failed look-ups are sent again
  // while the listing pages and the files that were found are not. The targets are sorted first
  // because repositories are examined concurrently and their request order is not fixed.
  EXPECT_EQ(again, (std::vector<std::string>{"/openstax/osbooks-bundle/main/collections/beta.collection.xml",
                                             "/openstax/osbooks-plain/main/META-INF/books.xml"}));
}

// With the fixture's 102 repositories this makes 1102, enough for eleven full pages. The listing
// stops at kListingPages and still succeeds with what it has, instead of reporting an error.
TEST_F(BooksTest, ListingStopsAfterTenFullPages) {
  for (int i = 0; i < 1000; ++i) hosts.add_repo(fmt::format("filler-{}", i));
  auto books = run(list_books(make(), {}));
  ASSERT_TRUE(books);
  EXPECT_EQ(hosts.targets(TextbookHost::Api).size(), 10u);
  EXPECT_EQ(hosts.targets(TextbookHost::Api).back(), "/orgs/openstax/repos?per_page=100&page=10");
}

TEST_F(BooksTest, ListingFailsWholeOnAnyBadPage) {
  const std::string page1 = "/orgs/openstax/repos?per_page=100&page=1";
  const std::string page2 = "/orgs/openstax/repos?per_page=100&page=2";
  struct Case {
    const char* what;
    std::string target;
    std::vector<HostReply> replies;
    std::string error;
  };
  // The first case needs two replies because a 5xx answer is tried twice, and the error names the
  // last status, 502. The payload cases need one, since a 200 answer is not retried even when its
  // text is unusable.
  const Case cases[] = {
      {"server error on page 2", page2, {{500, ""}, {502, ""}},
       "API request to " + hosts.base(TextbookHost::Api) + page2 + " failed: HTTP 502"},
      {"object instead of list", page1, {{200, R"({"message":"x"})"}},
       "unexpected book-listing payload: invalid type: map, expected a sequence"},
      {"not JSON", page1, {{200, "<html>"}}, "unexpected book-listing payload: "},
  };
  for (const auto& c : cases) {
    hosts.script(TextbookHost::Api, c.target, c.replies);
    // Each case builds a new client. A shared one would answer page 1 from its cache, and the
    // scripted reply for that page would never be requested.
    auto books = run(list_books(make(), {}));
    ASSERT_FALSE(books) << c.what;
    // Only the start of the message is compared, so the JSON parser's own wording after the "not
    // JSON" prefix is left open.
    EXPECT_TRUE(books.error().starts_with(c.error)) << c.what << ": " << books.error();
  }
}

TEST_F(BooksTest, ResolvesReferencesToCollectionFiles) {
  auto client = make();
  using Resolved = std::expected<std::pair<std::string, std::string>, std::string>;
  // A bare bundle id resolves to its first valid manifest book, alpha. Beta has no href and
  // gamma's "gamma.xml" lacks the collection suffix, so both get a file name built from the slug.
  // The osbooks-plain rows go through the folder listing: "zeta" matches a file there, while
  // "upper" does not match "Upper.collection.xml".
  const std::pair<const char*, Resolved> cases[] = {
      {"osbooks-physics", std::pair{"osbooks-physics", "college-physics.collection.xml"}},
      {"osbooks-bundle", std::pair{"osbooks-bundle", "alpha-book.collection.xml"}},
      {"osbooks-bundle/beta", std::pair{"osbooks-bundle", "beta.collection.xml"}},
      {"osbooks-bundle/gamma", std::pair{"osbooks-bundle", "gamma.collection.xml"}},
      {"osbooks-bundle/delta", std::unexpected(R"(osbooks-bundle has no book "delta" — openstax_books lists the bundle's book ids)")},
      {"osbooks-plain", std::pair{"osbooks-plain", "plain.collection.xml"}},
      {"osbooks-plain/zeta", std::pair{"osbooks-plain", "zeta.collection.xml"}},
      {"osbooks-plain/upper", std::unexpected("osbooks-plain has no collection manifest")},
      {"osbooks-Bad", std::unexpected("osbooks-Bad is not a valid book id")},
      {"osbooks-gone", std::unexpected("API request to " + hosts.base(TextbookHost::Api) +
                                       "/repos/openstax/osbooks-gone/contents/collections failed: HTTP 404")},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(run(resolve_collection(client, reference, {})), expected) << reference;
  }
  hosts.script(TextbookHost::Api, "/repos/openstax/osbooks-odd/contents/collections", {{200, R"({"a":1})"}});
  // Calling listed_collection directly leaves out the manifest step, so the scripted folder
  // listing is the only answer that decides the result.
  EXPECT_EQ(run(listed_collection(client, "osbooks-odd", std::nullopt, {})).error(),
            "unexpected collections listing for osbooks-odd: invalid type: map, expected a sequence");
}

TEST_F(BooksTest, BookMetaFallsBackToTheReference) {
  auto client = make();
  auto physics = run(book_meta(client, "osbooks-physics", {}));
  EXPECT_EQ(physics.title, "College Physics");
  // The manifest calls this book "college-physics" and the collection file "college-physics-2e".
  // The slug in the collection file wins.
  EXPECT_EQ(physics.slug, "college-physics-2e");
  EXPECT_EQ(physics.license, kCcBy);
  EXPECT_EQ(physics.authors, (std::vector<citation::Name>{citation::Name::create("Rivera", "Ada"),
                                                         citation::Name::create("Osei", "Ben")}));

  // Beta is in the manifest but its file is missing, so the title is made from the reference,
  // while the slug is still known.
  auto beta = run(book_meta(client, "osbooks-bundle/beta", {}));
  EXPECT_EQ(beta.title, "Beta");
  EXPECT_EQ(beta.slug, "beta");
  EXPECT_EQ(beta.license, std::nullopt);

  // The three references fall back for different reasons: a slug the manifest lacks, a repository
  // without a manifest, and text that is no reference. Although osbooks-plain has collection files
  // with a licence and authors, neither is expected here.
  for (const char* reference : {"osbooks-bundle/delta", "osbooks-plain", "not a book"}) {
    auto meta = run(book_meta(client, reference, {}));
    EXPECT_EQ(meta.title, book_title(reference)) << reference;
    EXPECT_EQ(meta.slug, std::nullopt) << reference;
    EXPECT_EQ(meta.license, std::nullopt) << reference;
    EXPECT_TRUE(meta.authors.empty()) << reference;
  }
}

TEST(ParseContainer, SlugsAndCollectionFileNames) {
  const auto books = parse_container(R"(<container>
    <book slug="a" href="collections/a-2e.collection.xml"/>
    <book slug="b" href="b.xml"/>
    <book slug="c" href="Bad.collection.xml"/>
    <book slug="d" href=".collection.xml"/>
    <book slug="e"/>
    <book slug=""/>
    <shelf><book slug="f"><book slug="g"/></book></shelf>
  </container>)");
  // Only "a" keeps the name from its href. "b" lacks the ".collection.xml" ending, "c" has an
  // uppercase letter, "d" has nothing before the ending and "e" has no href, so these get
  // "{slug}.collection.xml". The empty slug is dropped, and "g" is found although it sits inside
  // another book.
  const std::vector<ContainerBook> expected = {
      {"a", "a-2e.collection.xml"}, {"b", "b.collection.xml"}, {"c", "c.collection.xml"},
      {"d", "d.collection.xml"},    {"e", "e.collection.xml"}, {"f", "f.collection.xml"},
      {"g", "g.collection.xml"},
  };
  EXPECT_EQ(books, expected);
  EXPECT_TRUE(parse_container("not xml").empty());
}

TEST(BookArgument, DefaultsAndChecks) {
  using core::Json;
  // Flattens both outcomes to one string, with "error: " in front of a failure, so that each case
  // is a single comparison.
  const auto id = [](const Json& args, const DefaultBook& d) -> std::string {
    auto got = book_arg(args, d);
    if (got) return *got;
    return "error: " + std::get<ToolContent::Text>(got.error().content.value).text;
  };
  const Json none = Json::object();
  EXPECT_EQ(id(none, {}), "osbooks-microbiology");
  // An empty string and a value of another type, such as the 7 below, count as no argument and
  // give the default. A non-empty string that is no valid reference is an error even when a
  // default exists, as "Physics" shows.
  EXPECT_EQ(id(Json{{"book", ""}}, {}), "osbooks-microbiology");
  EXPECT_EQ(id(Json{{"book", 7}}, DefaultBook::book("osbooks-physics")), "osbooks-physics");
  EXPECT_EQ(id(Json{{"book", "osbooks-bundle/beta"}}, DefaultBook::required()), "osbooks-bundle/beta");
  EXPECT_EQ(id(Json{{"book", "Physics"}}, {}),
            "error: Physics is not a valid book id \u2014 book ids look like osbooks-<name> in lowercase (letters, "
            "digits, dots, hyphens), e.g. osbooks-microbiology, or osbooks-<bundle>/<book-slug> for a book inside a "
            "bundle repo; openstax_books lists them.");
  const std::string required_text =
      "error: no default book for this session \u2014 call openstax_books and pass `book`";
  EXPECT_EQ(id(none, DefaultBook::required()), required_text);
  EXPECT_EQ(id(none, DefaultBook::optional()),
            "error: this session has no default book \u2014 textbooks are optional here; if one would genuinely "
            "help, find it with openstax_books and pass `book`");
  // A default that is no valid reference never reaches a request path.
  EXPECT_EQ(id(none, DefaultBook::book("osbooks-x/../../etc")), required_text);
  EXPECT_EQ(id(none, DefaultBook::book("osbooks-x?ref=evil")), required_text);

  // The whole JSON text is compared, so the order of the keys is checked along with the wording.
  const auto description = [](const DefaultBook& d) { return book_schema_prop(d).dump(); };
  EXPECT_EQ(description({}),
            R"({"type":"string","description":"Book id from openstax_books; omit for the default (osbooks-microbiology)."})");
  EXPECT_EQ(description(DefaultBook::book("osbooks-physics")),
            R"({"type":"string","description":"Book id from openstax_books; omit for the default (osbooks-physics)."})");
  EXPECT_EQ(description(DefaultBook::required()),
            R"({"type":"string","description":"Book id from openstax_books. Required in this session: there is no default book."})");
  // An invalid default has to be described just like Required. Otherwise the schema would offer
  // the model a default that book_arg then refuses.
  EXPECT_EQ(description(DefaultBook::book("../x")), description(DefaultBook::required()));
  EXPECT_EQ(description(DefaultBook::optional()),
            R"({"type":"string","description":"Book id from openstax_books. This session has no default book: a textbook is optional here, so pass the id of one only when it genuinely fits."})");
}

}  // namespace
}  // namespace veltrani::tools::openstax
