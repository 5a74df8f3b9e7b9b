/*
 * Drives real clients against scripted textbook hosts and judges them twice: by the text or record
 * they return, and by the requests the hosts logged. The request counts are what prove caching,
 * the single retry, the mirror's turn and its rest period, since a result alone would look the
 * same without them. GoogleTest builds a new fixture per test, so logs and scripts start empty,
 * but within a test they add up across calls and clients, which makes the order of calls part of
 * what is asserted. Scripted replies are used up first; after them a host answers from its stored
 * files or with 404.
 */
#include "tools/openstax/client.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "fakes/textbook_hosts.h"
#include "fakes/web_site.h"
#include "platform/rt/runtime.h"
#include "tools/web/testing/test_resolver.h"
#include "tools/openstax/cite.h"

namespace veltrani::tools::openstax {
namespace {

using namespace std::chrono_literals;
using fakes::HostReply;
using fakes::TextbookHost;

constexpr std::string_view kManifestPath = "/openstax/osbooks-physics/main/META-INF/books.xml";

class ClientTest : public ::testing::Test {
 protected:
  // Gives every test one file the raw host can serve, so a fallback from the mirror has something
  // to find.
  ClientTest() { hosts.add_file("osbooks-physics", "META-INF/books.xml", "<container/>"); }

  // The mirror is on by default, so tests that count raw-host requests from the first call on pass
  // false. Each call builds a separate client with its own empty cache, while the hosts' request
  // log goes on growing.
  std::shared_ptr<OpenStaxClient> make(bool mirror = true, std::optional<std::string> token = std::nullopt) {
    ClientSettings settings{hosts.base(TextbookHost::Api), hosts.base(TextbookHost::Raw),
                            hosts.base(TextbookHost::Site),
                            mirror ? std::optional(hosts.base(TextbookHost::Mirror)) : std::nullopt,
                            std::move(token)};
    // Only two waits are shortened. mirror_rest keeps its five minutes, so a mirror put to rest
    // stays so until the test ends.
    ClientTimings timings;
    timings.retry_pause = 20ms;
    timings.mirror_timeout = 500ms;
    return OpenStaxClient::build(std::move(settings), timings);
  }

  // Blocks the test thread until the task is done, so calls made one after another never overlap
  // and the logged order is the order of the calls.
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  TextResult raw(const std::shared_ptr<OpenStaxClient>& c, std::string_view path) {
    return run(c->raw_get(std::string(path), {}));
  }
  TextResult api(const std::shared_ptr<OpenStaxClient>& c, std::string_view path) {
    return run(c->api_get(std::string(path), {}));
  }
  std::string url(TextbookHost host, std::string_view path) { return hosts.base(host) + std::string(path); }

  // Members are destroyed in reverse order, so the runtime goes first, while the hosts its tasks
  // may talk to still exist. Keep hosts above runtime.
  fakes::TextbookHosts hosts;
  rt::Runtime runtime{2, 2};
};

TEST_F(ClientTest, RetriesServerErrorsOnceAndNothingElse) {
  auto client = make(false);
  // One 503 is used up by the first attempt and the retry finds the stored file: two requests for
  // one successful read.
  hosts.script(TextbookHost::Raw, std::string(kManifestPath), {{503, "busy"}});
  EXPECT_EQ(raw(client, kManifestPath), "<container/>");
  EXPECT_EQ(hosts.targets(TextbookHost::Raw).size(), 2u);

  // This module is never added, so once its scripted replies run out the host answers 404.
  const std::string gone = "/openstax/osbooks-physics/main/modules/m1/index.cnxml";
  // Both attempts fail, with different codes, to show that the error carries the last status, 500,
  // and not the first. The running total becomes 2 + 2 = 4.
  hosts.script(TextbookHost::Raw, gone, {{503, ""}, {500, ""}});
  EXPECT_EQ(raw(client, gone).error(), "could not fetch " + url(TextbookHost::Raw, gone) + ": HTTP 500");
  EXPECT_EQ(hosts.targets(TextbookHost::Raw).size(), 4u);

  // A failure is not cached: the next call asks again, here answered 404
  // and not retried.
  EXPECT_EQ(raw(client, gone).error(), "could not fetch " + url(TextbookHost::Raw, gone) + ": HTTP 404");
  // 4 + 1: the 404 cost a single request.
  EXPECT_EQ(hosts.targets(TextbookHost::Raw).size(), 5u);

  const std::string listing = "/repos/openstax/osbooks-nowhere/contents/collections";
  EXPECT_EQ(api(client, listing).error(), "API request to " + url(TextbookHost::Api, listing) + " failed: HTTP 404");
  // The same URL has just failed with 404. That the next call reports 403 shows API errors are not
  // cached either.
  hosts.script(TextbookHost::Api, listing, {{403, "{}"}});
  EXPECT_EQ(api(client, listing).error(), "API request to " + url(TextbookHost::Api, listing) +
                                              " failed: HTTP 403 \u2014 the rate limit was likely hit; set "
                                              "GITHUB_TOKEN to raise it");
}

TEST_F(ClientTest, TransportFailuresNameTheClientError) {
  // Relies on nothing listening on loopback port 1, so that each attempt ends without an HTTP
  // answer.
  ClientSettings settings{"http://127.0.0.1:1", "http://127.0.0.1:1", std::nullopt, std::nullopt, std::nullopt};
  ClientTimings timings;
  timings.retry_pause = 1ms;
  auto client = OpenStaxClient::build(settings, timings);
  auto got = raw(client, "/x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not fetch http://127.0.0.1:1/x: ")) << got.error();
  // The reason after the prefix comes from the HTTP client and may vary by platform, so it is only
  // required not to be empty.
  EXPECT_GT(got.error().size(), std::string_view("could not fetch http://127.0.0.1:1/x: ").size());
  EXPECT_TRUE(api(client, "/y").error().starts_with("API request to http://127.0.0.1:1/y failed: "));
}

TEST_F(ClientTest, CachesSuccessfulBodiesIncludingEmptyOnes) {
  auto client = make(false);
  // An empty body must count as a cache hit; a lookup that took empty text for "not cached" would
  // send a third request and fail the count below.
  hosts.add_file("osbooks-physics", "empty.txt", "");
  EXPECT_EQ(raw(client, "/openstax/osbooks-physics/main/empty.txt"), "");
  EXPECT_EQ(raw(client, "/openstax/osbooks-physics/main/empty.txt"), "");
  EXPECT_EQ(raw(client, kManifestPath), "<container/>");
  EXPECT_EQ(raw(client, kManifestPath), "<container/>");
  // Four reads of two files, hence two requests.
  EXPECT_EQ(hosts.targets(TextbookHost::Raw).size(), 2u);
  // The key is the full URL, host included, and not the path passed to raw_get.
  EXPECT_EQ(client->cached(url(TextbookHost::Raw, kManifestPath)), "<container/>");
}

TEST_F(ClientTest, MirrorFirstThenRawHostSilently) {
  hosts.mirror_copies(true);
  auto client = make();
  auto sourced = run(client->raw_get_sourced(std::string(kManifestPath), {}));
  ASSERT_TRUE(sourced);
  EXPECT_TRUE(sourced->from_mirror);
  EXPECT_TRUE(hosts.targets(TextbookHost::Raw).empty());

  struct Case {
    const char* what;
    std::vector<HostReply> mirror;
  };
  // A 500 is scripted twice because the mirror's 5xx is retried as well; with one, the second
  // attempt could still succeed at the mirror and the raw host would not be asked.
  const Case cases[] = {{"404", {{404, ""}}}, {"500 twice", {{500, ""}, {500, ""}}}};
  int n = 0;
  for (const auto& c : cases) {
    // A new name per case (f0.txt, f1.txt) keeps a body cached in one case from answering the
    // next.
    const std::string file = fmt::format("f{}.txt", n++);
    const std::string path = "/openstax/osbooks-physics/main/" + file;
    hosts.add_file("osbooks-physics", file, "raw copy");
    hosts.script(TextbookHost::Mirror, path, c.mirror);
    auto got = run(client->raw_get_sourced(path, {}));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->text, "raw copy") << c.what;
    EXPECT_FALSE(got->from_mirror) << c.what;
  }
  // Both hosts failing: the error names the raw host only.
  const std::string missing = "/openstax/osbooks-physics/main/missing.txt";
  EXPECT_EQ(raw(client, missing).error(), "could not fetch " + url(TextbookHost::Raw, missing) + ": HTTP 404");
}

// Covers a mirror that cannot be connected to, where the hanging test below covers one that
// accepts a request and never replies. The fallback is what is checked here; the rest period is
// counted there.
TEST_F(ClientTest, UnreachableMirrorIsSkippedForAWhile) {
  ClientSettings settings{hosts.base(TextbookHost::Api), hosts.base(TextbookHost::Raw), std::nullopt,
                          "http://127.0.0.1:1/mirror", std::nullopt};
  auto client = OpenStaxClient::build(settings);
  auto got = run(client->raw_get_sourced(std::string(kManifestPath), {}));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->from_mirror);
  EXPECT_EQ(got->text, "<container/>");
}

TEST_F(ClientTest, HangingMirrorCostsOneShortWaitThenRests) {
  hosts.mirror_copies(true);
  hosts.hang(TextbookHost::Mirror);
  auto client = make();
  // This read waits out the 500 ms mirror_timeout set by make() before it turns to the raw host.
  EXPECT_EQ(raw(client, kManifestPath), "<container/>");
  // A second file is needed because a repeat of the first would come from the cache and say
  // nothing about the mirror.
  hosts.add_file("osbooks-physics", "second.txt", "2");
  EXPECT_EQ(raw(client, "/openstax/osbooks-physics/main/second.txt"), "2");
  // One mirror request, not retried; the second read went straight to the
  // raw host.
  EXPECT_EQ(hosts.targets(TextbookHost::Mirror).size(), 1u);
  EXPECT_EQ(hosts.targets(TextbookHost::Raw).size(), 2u);
}

TEST_F(ClientTest, MirrorPathsOnlyForTheFirstListingPageAndCollections) {
  // Page 10 is listed because a plain prefix test for "page=1" would accept it. The last four rows
  // each break one part of the repository path: a slash and dots inside the name, an upper-case
  // letter, an empty name, and another organisation.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/orgs/openstax/repos?per_page=100&page=1", "/api/orgs/openstax/repos.json"},
      {"/orgs/openstax/repos?per_page=100&page=2", std::nullopt},
      {"/orgs/openstax/repos?per_page=100&page=10", std::nullopt},
      {"/repos/openstax/osbooks-physics/contents/collections",
       "/api/repos/openstax/osbooks-physics/contents/collections.json"},
      {"/repos/openstax/osbooks-../x/contents/collections", std::nullopt},
      {"/repos/openstax/Osbooks-physics/contents/collections", std::nullopt},
      {"/repos/openstax//contents/collections", std::nullopt},
      {"/repos/other/osbooks-physics/contents/collections", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(mirror_api_path(path), expected) << path;

  hosts.mirror_copies(true);
  hosts.add_repo("osbooks-biology");
  auto client = make();
  EXPECT_EQ(api(client, "/orgs/openstax/repos?per_page=100&page=1")->find("osbooks-biology") != std::string::npos,
            true);
  EXPECT_TRUE(api(client, "/orgs/openstax/repos?per_page=100&page=2"));
  // Comparing whole lists, not counts, shows both directions at once: page 1 never reached the
  // API, and page 2 was never asked of the mirror.
  EXPECT_EQ(hosts.targets(TextbookHost::Mirror), std::vector<std::string>{"/api/orgs/openstax/repos.json"});
  EXPECT_EQ(hosts.targets(TextbookHost::Api), std::vector<std::string>{"/orgs/openstax/repos?per_page=100&page=2"});
}

TEST_F(ClientTest, TokenGoesToTheApiOnly) {
  hosts.set_catalog(R"({"items":[]})");
  // Each round has a new client, so the raw file and the catalogue are requested again instead of
  // coming from the other round's cache.
  for (const bool with_token : {true, false}) {
    auto client = make(true, with_token ? std::optional<std::string>("sekrit") : std::nullopt);
    // The log is shared by both rounds, so only entries from this index on belong to the current
    // client.
    const auto before = hosts.requests().size();
    // Pages 2 and 3 have no mirror path, so the request is bound to reach the API, the one host
    // where the token is expected.
    api(client, fmt::format("/orgs/openstax/repos?per_page=100&page={}", with_token ? 2 : 3));
    raw(client, kManifestPath);
    run(client->book_source("Physics", {}, std::string("physics"), std::nullopt, std::nullopt, {}));
    const auto seen = hosts.requests();
    bool saw_api = false;
    for (std::size_t i = before; i < seen.size(); ++i) {
      const auto& s = seen[i];
      const auto auth = s.headers.get("Authorization");
      if (s.host == TextbookHost::Api) {
        saw_api = true;
        EXPECT_EQ(s.headers.get("Accept"), "application/vnd.github+json");
        EXPECT_EQ(auth, with_token ? std::optional<std::string_view>("Bearer sekrit") : std::nullopt);
      } else {
        EXPECT_FALSE(auth) << s.target;
        EXPECT_FALSE(s.headers.get("Accept") == "application/vnd.github+json") << s.target;
      }
      EXPECT_EQ(s.headers.get("User-Agent"), "veltrani-openstax-tools") << s.target;
    }
    // Without this the loop would pass even if no API request had been made and the token never
    // checked.
    EXPECT_TRUE(saw_api);
  }
  // A blank token counts as none.
  auto blank = make(false, std::string("  "));
  const auto before = hosts.requests().size();
  api(blank, "/orgs/openstax/repos?per_page=100&page=4");
  EXPECT_FALSE(hosts.requests().at(before).headers.get("Authorization"));
}

// The front site and the textbook hosts listen on different ports, which is enough to make them
// different origins.
TEST_F(ClientTest, TokenNeverFollowsARedirectToAnotherOrigin) {
  fakes::WebSite front;
  ASSERT_TRUE(front.ok());
  front.set("/orgs/openstax/repos?per_page=100&page=2",
            fakes::redirect_page(301, hosts.base(TextbookHost::Api) + "/orgs/openstax/repos?per_page=100&page=2"));
  ClientSettings settings{front.base_url(), hosts.base(TextbookHost::Raw), std::nullopt, std::nullopt, "sekrit"};
  // The redirect leads to loopback, which the default guard refuses; admitting it lets the second
  // hop happen so its headers can be looked at.
  auto client = OpenStaxClient::build(settings, {}, HostGuard(true));
  EXPECT_EQ(api(client, "/orgs/openstax/repos?per_page=100&page=2"), "[]");
  ASSERT_EQ(front.requests().size(), 1u);
  // Shows that the token was sent on the first hop, so its absence on the second is due to the
  // change of origin. The Accept header, which is no secret, survives the hop.
  EXPECT_EQ(front.requests()[0].header("Authorization"), "Bearer sekrit");
  const auto seen = hosts.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.get("Authorization"));
  EXPECT_EQ(seen[0].headers.get("Accept"), "application/vnd.github+json");
}

// Each route's host is a loopback site that sends every request on to the
// textbook hosts, a second origin. Every hop after the first is the guard's
// to judge: refused while it does not admit loopback, the second origin is
// never reached; admitted, a name leads only to the address it was judged
// at (no other resolver knows "textbooks.test").
TEST_F(ClientTest, RedirectsGoOnlyWhereTheGuardAllowsOnEveryRoute) {
  fakes::WebSite front;
  ASSERT_TRUE(front.ok());
  const std::string api_base = hosts.base(TextbookHost::Api);
  const std::string hosts_origin = api_base.substr(0, api_base.rfind('/'));
  // Passes the target on unchanged, so "/gh/..." at the front lands on "/gh/..." at the textbook
  // hosts. The origin is captured by value because the handler outlives this call; a later call
  // replaces the handler.
  auto send_on_to = [&front](std::string origin) {
    front.set_fallback(
        [origin](const fakes::RecordedRequest& r) { return fakes::redirect_page(302, origin + r.target); });
  };
  send_on_to(hosts_origin);
  // A same-origin redirect on the raw route.
  front.set("/raw/openstax/osbooks-physics/main/old.txt",
            fakes::redirect_page(301, "/raw/openstax/osbooks-physics/main/new.txt"));
  front.set("/raw/openstax/osbooks-physics/main/new.txt", fakes::html_page("moved"));
  hosts.set_catalog(R"({"items":[{"meta":{"slug":"physics"},"publish_date":"2016-06-21"}]})");
  const ClientSettings settings{front.base_url() + "/gh", front.base_url() + "/raw", front.base_url() + "/site",
                                front.base_url() + "/mirror", std::nullopt};
  ClientTimings timings;
  timings.retry_pause = 1ms;
  const std::string listing = "/orgs/openstax/repos?per_page=100&page=2";
  // book_source never fails, so a missing date is the only outward sign that the catalogue could
  // not be read.
  auto date_of = [this](const std::shared_ptr<OpenStaxClient>& c) {
    return run(c->book_source("Physics", {}, std::string("physics"), std::nullopt, std::nullopt, {})).date;
  };
  // The refusal names the redirect's target, while the text around it names the URL first asked
  // for.
  auto refusal = [&](std::string_view path) {
    return fmt::format("refusing to fetch {}{}: the host address 127.0.0.1 is non-public (loopback)", hosts_origin,
                       path);
  };

  auto strict = OpenStaxClient::build(settings, timings);
  EXPECT_EQ(api(strict, listing).error(),
            fmt::format("API request to {}/gh{} failed: {}", front.base_url(), listing, refusal("/gh" + listing)));
  const std::string manifest(kManifestPath);
  EXPECT_EQ(raw(strict, manifest).error(), fmt::format("could not fetch {}/raw{}: {}", front.base_url(), manifest,
                                                       refusal("/raw" + manifest)));
  EXPECT_EQ(date_of(strict), std::nullopt);
  // An empty log shows the refusal came before any request was sent to the second origin, not
  // after its answer.
  EXPECT_TRUE(hosts.requests().empty());
  std::set<std::string> tried;
  // The search starts at index 1 to pass the leading slash, so "/raw/openstax/..." yields "/raw".
  // The set proves that all four routes did reach the front, the mirror included, whose failure is
  // otherwise silent.
  for (const auto& r : front.requests()) tried.insert(r.target.substr(0, r.target.find('/', 1)));
  EXPECT_EQ(tried, (std::set<std::string>{"/gh", "/mirror", "/raw", "/site"}));

  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["textbooks.test"] = {{"127.0.0.1"}};
  send_on_to("http://textbooks.test" + hosts_origin.substr(hosts_origin.rfind(':')));
  // A new client, so nothing the strict one remembers, such as a resting mirror, carries over.
  auto admitting = OpenStaxClient::build(settings, timings, HostGuard(true, resolver));
  EXPECT_EQ(api(admitting, listing), "[]");
  EXPECT_EQ(raw(admitting, manifest), "<container/>");
  EXPECT_EQ(date_of(admitting), (citation::Date{2016, 6, 21}));
  EXPECT_EQ(raw(admitting, "/openstax/osbooks-physics/main/old.txt"), "moved");
  EXPECT_EQ(hosts.targets(TextbookHost::Mirror).size(), 2u);  // asked, not found, for both raw files
}

TEST_F(ClientTest, BookSourceUsesTheCatalogueOnceAndCallerAuthorsWin) {
  hosts.set_catalog(R"({"items":[{"meta":{"slug":"physics"},"publish_date":"2016-06-21",)"
                    R"("authors":[{"value":{"name":"Ada Rivera","senior_author":true}}]}]})");
  auto client = make(false);
  // The first call fetches the catalogue; the later ones with a slug must be answered from the
  // cache.
  auto cited = run(client->book_source("Physics", {}, std::string("physics"), std::nullopt, std::nullopt, {}));
  EXPECT_EQ(cited.authors, std::vector<citation::Name>{citation::Name::create("Rivera", "Ada")});
  EXPECT_EQ(cited.date, (citation::Date{2016, 6, 21}));
  EXPECT_EQ(cited.url, "https://openstax.org/details/books/physics");

  const std::vector<citation::Name> own = {citation::Name::create("Osei", "Ben")};
  cited = run(client->book_source("Physics", own, std::string("physics"), std::nullopt, std::nullopt, {}));
  EXPECT_EQ(cited.authors, own);
  EXPECT_EQ(cited.date, (citation::Date{2016, 6, 21}));
  EXPECT_EQ(hosts.targets(TextbookHost::Site).size(), 1u);

  // A slug the catalogue does not list still gives a link, as the URL is built from the slug
  // alone; only date and authors stay empty.
  cited = run(client->book_source("Other", {}, std::string("unlisted"), std::nullopt, std::nullopt, {}));
  EXPECT_TRUE(cited.authors.empty());
  EXPECT_EQ(cited.date, std::nullopt);
  EXPECT_EQ(cited.url, "https://openstax.org/details/books/unlisted");

  // Without a slug no catalogue is consulted.
  cited = run(client->book_source("Other", {}, std::nullopt, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(cited.url, std::nullopt);
  EXPECT_EQ(hosts.targets(TextbookHost::Site).size(), 1u);
}

TEST_F(ClientTest, FailedCatalogueIsAskedAgainLater) {
  // A 404 is used because it is not retried. After a single 503 the retry would already find the
  // catalogue, and the first call would return a date.
  hosts.script(TextbookHost::Site, std::string(cite::kCatalogPath), {{404, ""}});
  hosts.set_catalog(R"({"items":[{"meta":{"slug":"physics"},"publish_date":"2020"}]})");
  auto client = make(false);
  auto first = run(client->book_source("Physics", {}, std::string("physics"), std::nullopt, std::nullopt, {}));
  EXPECT_EQ(first.date, std::nullopt);
  auto second = run(client->book_source("Physics", {}, std::string("physics"), std::nullopt, std::nullopt, {}));
  // A bare year leaves month and day unset instead of filling in January 1.
  EXPECT_EQ(second.date, (citation::Date{2020, {}, {}}));
}

}  // namespace
}  // namespace veltrani::tools::openstax
