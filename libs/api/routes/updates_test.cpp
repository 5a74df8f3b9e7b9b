// The update check over HTTP against a loopback release host: the verdict
// between the feed's and the build's versions, the feed's bad shapes, the
// download link of this platform, the release date, redirects and limits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/routes/release_feed.h"
#include "api/testing/test_support.h"
#include "core/clock.h"
#include "fakes/release_feed.h"
#include "fakes/scripted_server.h"

namespace veltrani::api::testing {
namespace {

using namespace std::chrono_literals;
using core::Json;

// The served core's fixed time as text and as milliseconds; change both together, since checkedAt
// is compared with the text. 1772438400 seconds are 20514 days and 28800 seconds, which is 08:00.
constexpr std::string_view kNow = "2026-03-02T08:00:00.000Z";
constexpr std::int64_t kNowMillis = 1772438400000;  // kNow
// The platform key used in the feeds below. Tests that need it to be this machine's key skip
// themselves elsewhere.
constexpr std::string_view kHere = "linux-x86_64";

// Runs a whole core and asks it over HTTP. A test starts the core, queues the host's replies and
// then calls check. The host lives as long as the test, so its list of requests goes on growing
// when the core is started again.
class UpdateCheck : public ::testing::Test {
 protected:
  // Stops the core while the runtime, the directory and the host it uses still exist.
  ~UpdateCheck() override { served.reset(); }

  // A core whose build is `current` and whose feed is the fake's `path`.
  void start(std::string current, std::string path = "/latest.json", std::chrono::milliseconds limit = 10s) {
    UpdateCheckConfig update;
    update.current_version = std::move(current);
    // The path is appended as it is and so needs its leading slash.
    update.feed_url = host.base_url() + path;
    update.time_limit = limit;
    start_with(std::move(update));
  }
  // Without a value the core is built with no feed at all. Tests also call this directly when the
  // feed's address must not be the host's.
  void start_with(std::optional<UpdateCheckConfig> update) {
    // The old core goes before the new one is made, so two never work on the same data directory.
    served.reset();
    auto config = ServerConfig::create(data.path());
    config.update_check = std::move(update);
    // A clock that stands still makes checkedAt a constant, so whole replies can be compared.
    config.clock = std::make_shared<core::FixedClock>(core::FixedClock::at_millis(kNowMillis));
    served.emplace(rt, std::move(config));
  }

  // Port and bearer are read at each call, because every start makes a new core.
  Reply check() { return get(served->port(), "/api/updates/check", {{"authorization", served->bearer()}}); }
  // The answer to one feed body from a build at `current`.
  Reply check_feed(std::string current, std::string body) {
    // Each call starts a fresh core and queues exactly one reply, so the rows of a table do not
    // affect each other.
    start(std::move(current));
    host.enqueue(fakes::feed_reply(std::move(body)));
    return check();
  }
  static Json json(const Reply& reply) {
    auto parsed = core::parse_json(reply.body);
    // Records the failure without ending the test; the caller goes on with an empty Json.
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? std::move(*parsed) : Json();
  }
  static std::string error_of(const Reply& reply) {
    auto body = json(reply);
    // Falls back to the raw body when there is no error text, so a failed comparison shows what
    // came instead.
    return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                  : reply.body;
  }

  rt::Runtime rt{2, 1};
  TempDir data;
  fakes::ScriptedServer host;
  // Declared last, and so destroyed before the members it depends on.
  std::optional<Served> served;
};

TEST_F(UpdateCheck, ThisBuildLooksItselfUpInTheFeedAsLinuxX86_64) {
#if defined(__linux__) && defined(__x86_64__)
  // The tests that expect a download link for kHere rest on this equality.
  EXPECT_EQ(routes::updates::platform_key(), kHere);
#else
  GTEST_SKIP() << "the feed's key of this machine is " << routes::updates::platform_key();
#endif
}

TEST_F(UpdateCheck, WithoutAFeedTheBuildSaysSoAndAsksNothing) {
  start_with(std::nullopt);
  auto reply = check();
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"this build has no update feed configured","code":"not_configured"})");
  // The refusal comes before any client is made, so the host hears nothing.
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(UpdateCheck, ANewerReleaseIsReportedWithEverythingTheScreenShows) {
  if (routes::updates::platform_key() != kHere) GTEST_SKIP() << "the feed below names a Linux x86-64 download";
  // The spaces and the "v" around the offered version must be gone from "latest". The notes and
  // the release date come from the fake's own body.
  auto reply = check_feed("1.2.3", fakes::release_feed_body(" v1.2.4 ", kHere, "https://dl.example/veltrani-1.2.4.tar.gz"));
  EXPECT_EQ(reply.status, 200);
  // The whole text is compared, which also fixes the order of the members.
  EXPECT_EQ(reply.body, std::string(R"({"current":"1.2.3","latest":"1.2.4","updateAvailable":true,)") +
                            R"("downloadUrl":"https://dl.example/veltrani-1.2.4.tar.gz",)" +
                            R"("notes":"Faster search and a new review screen.","checkedAt":")" + std::string(kNow) +
                            R"(","releaseDate":"2026-03-01"})");
  const auto requests = host.requests();
  // One check is one request; a retry or a second fetch would show here.
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/latest.json");
  // Nothing that names this program or its version goes to the host.
  EXPECT_FALSE(sent.header("user-agent")) << *sent.header("user-agent");
}

TEST_F(UpdateCheck, VersionsAreComparedAsSemanticVersionsAfterTrimmingTheirVs) {
  // "latest" is the trimmed form expected in the answer, while "current" must come back as given,
  // "v" included. As text "1.2.10" would sort before "1.2.9"; as numbers 10 is above 9.
  struct Case {
    std::string current, offered, latest;
    bool newer;
  } cases[] = {
      {"1.2.3", " v1.2.4 ", "1.2.4", true},
      {"1.2.3", "1.2.3", "1.2.3", false},
      {"1.2.9", "vv1.2.10", "1.2.10", true},  // numbers, not text
      {"2.0.0", "1.9.9", "1.9.9", false},
      {"v1.2.3", "1.2.3", "1.2.3", false},  // the build's own "v" goes too
      // A pre-release ranks below its release, each way round.
      {"1.2.3", "1.2.3-rc.1", "1.2.3-rc.1", false},
      {"1.2.3-rc.1", "1.2.3", "1.2.3", true},
      {"1.2.3-rc.2", "1.2.3-rc.10", "1.2.3-rc.10", true},
      {"1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-alpha.1", true},
      // Build metadata takes part: a rebuild of the same version is newer.
      {"1.2.3+build.1", "1.2.3+build.2", "1.2.3+build.2", true},
      {"1.2.3+build.2", "1.2.3+build.1", "1.2.3+build.1", false},
      {"1.2.3", "1.2.3+build.1", "1.2.3+build.1", true},
      {"1.2.3+build.1", "1.2.3", "1.2.3", false},
  };
  for (const auto& c : cases) {
    // The version is pasted into the JSON unescaped, so a row must not hold quotes or backslashes.
    auto reply = check_feed(c.current, R"({"version":")" + c.offered + R"("})");
    // Ends the test on a refusal, whose body has none of the members read below.
    ASSERT_EQ(reply.status, 200) << c.current << " / " << c.offered << ": " << reply.body;
    auto body = json(reply);
    EXPECT_EQ(body["current"], c.current);
    EXPECT_EQ(body["latest"], c.latest) << c.offered;
    EXPECT_EQ(body["updateAvailable"], c.newer) << c.current << " / " << c.offered;
  }
}

TEST_F(UpdateCheck, AVersionThatIsNoSemanticVersionIsQuotedAsWritten) {
  // Rows with 502 blame the feed, those with 500 the build. "01.2.3" fails because semantic
  // versions allow no leading zeros. In the fourth row JSON decoding yields a real quote and a
  // real line break, and the error must show them escaped again.
  struct Case {
    std::string current, feed;
    int status;
    std::string error;
  } cases[] = {
      {"1.2.3", R"({"version":"1.2"})", 502, R"(the release feed carried an unreadable version "1.2")"},
      {"1.2.3", R"({"version":"v v1.2.3"})", 502, R"(the release feed carried an unreadable version "v v1.2.3")"},
      {"1.2.3", R"({"version":"01.2.3"})", 502, R"(the release feed carried an unreadable version "01.2.3")"},
      {"1.2.3", R"({"version":"1.2.\"4\n"})", 502, R"(the release feed carried an unreadable version "1.2.\"4\n")"},
      {"dev", R"({"version":"1.2.4"})", 500, R"(this build's own version "dev" is unreadable)"},
      {" v1.2 ", R"({"version":"1.2.4"})", 500, R"(this build's own version " v1.2 " is unreadable)"},
      // The feed is judged first.
      {"dev", R"({"version":"1.2"})", 502, R"(the release feed carried an unreadable version "1.2")"},
  };
  for (const auto& c : cases) {
    auto reply = check_feed(c.current, c.feed);
    EXPECT_EQ(reply.status, c.status) << c.feed;
    EXPECT_EQ(error_of(reply), c.error);
    // These refusals carry only "error"; the missing configuration above is the one that adds a
    // "code".
    EXPECT_EQ(json(reply).size(), 1u) << reply.body;
  }
}

TEST_F(UpdateCheck, AnUnreadableFeedIsRefusedWithTheReadersReason) {
  // The reason is the text after the common prefix, left empty for broken JSON, where only the
  // prefix is checked. The last row would be a valid feed after ten million spaces, so nothing but
  // the cap of 1 << 20 = 1048576 bytes can refuse it.
  struct Case {
    std::string body;
    std::string reason;  // empty: any reason
  } cases[] = {
      {"<html>Service moved</html>", ""},
      {R"({"version":"1.2.4"} and more)", ""},
      {R"([{"version":"1.2.4"}])", "invalid type: sequence, expected struct Feed"},
      {R"({"notes":"no version"})", "missing field `version`"},
      {R"({"version":"1.2.4","version":"9.9.9"})", "duplicate field `version`"},
      {R"({"version":1.2})", "invalid type: floating point `1.2`, expected a string"},
      {R"({"version":"1.2.4","notes":5})", "invalid type: integer `5`, expected a string"},
      {R"({"version":"1.2.4","platforms":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":"1.2.4","platforms":{"linux-x86_64":{"url":"https://a","url":"https://b"}}})",
       "duplicate field `url`"},
      // Every entry is read, not only this platform's.
      {R"({"version":"1.2.4","platforms":{"windows-x86_64":{"download":"a","download":"b"}}})",
       "duplicate field `download`"},
      {R"({"version":"1.2.4","platforms":{"darwin-x86_64":"https://a"}})",
       R"(invalid type: string "https://a", expected struct PlatformEntry)"},
      {R"({"version":"1.2.4","platforms":{"linux-x86_64":{"url":7}}})", "invalid type: integer `7`, expected a string"},
      {std::string(10'000'000, ' ') + R"({"version":"1.2.4"})", "the body is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto reply = check_feed("1.2.3", c.body);
    // Cut to 80 characters so that a failure does not print the ten-million-byte body.
    EXPECT_EQ(reply.status, 502) << c.body.substr(0, 80);
    const std::string error = error_of(reply);
    EXPECT_TRUE(error.starts_with("the release feed was unreadable: ")) << error;
    if (!c.reason.empty()) {
      EXPECT_EQ(error, "the release feed was unreadable: " + c.reason);
    }
  }
}

TEST_F(UpdateCheck, TheDownloadLinkIsThisPlatformsEntryForPeopleFirst) {
  if (routes::updates::platform_key() != kHere) GTEST_SKIP() << "the feeds below name Linux x86-64 entries";
  struct Case {
    std::string platforms;  // the feed's "platforms" member, or empty for none
    std::optional<std::string> link;
  } cases[] = {
      {"", std::nullopt},
      {R"({"darwin-x86_64":{"url":"https://dl/mac.tar.gz"}})", std::nullopt},
      {R"({"Linux-x86_64":{"url":"https://dl/a.tar.gz"}})", std::nullopt},  // keys match exactly
      {R"({"linux-x86_64":{"download":"  ","url":null}})", std::nullopt},
      {R"({"linux-x86_64":{}})", std::nullopt},
      {R"({"linux-x86_64":{"download":" ","url":" https://dl/a.tar.gz "}})", "https://dl/a.tar.gz"},
      {R"({"linux-x86_64":{"download":" https://veltrani.app/get ","url":"https://dl/a.tar.gz"}})",
       "https://veltrani.app/get"},
      {R"({"darwin-x86_64":{"url":"https://dl/mac"},"linux-x86_64":{"url":"https://dl/linux"}})", "https://dl/linux"},
      // A key given twice keeps its last entry.
      {R"({"linux-x86_64":{"url":"https://dl/old"},"linux-x86_64":{"url":"https://dl/new"}})", "https://dl/new"},
      // Members the feed does not define are ignored.
      {R"({"linux-x86_64":{"signature":"c2ln","size":5,"url":"https://dl/a"},"extra":{"url":"x"}})", "https://dl/a"},
  };
  for (const auto& c : cases) {
    // The object is left open here and closed after the optional member. "homepage" is one more
    // member the answer does not use.
    std::string body = R"({"version":"1.2.4","homepage":"https://veltrani.app")";
    // An empty row leaves "platforms" out altogether, which is a different case from an empty map.
    if (!c.platforms.empty()) body += R"(,"platforms":)" + c.platforms;
    body += "}";
    auto reply = check_feed("1.2.3", body);
    ASSERT_EQ(reply.status, 200) << body << "\n" << reply.body;
    EXPECT_EQ(json(reply)["downloadUrl"], c.link ? Json(*c.link) : Json(nullptr)) << c.platforms;
  }
}

TEST_F(UpdateCheck, TheReleaseDateComesFromPubDateElseFromTheStartOfBuildDate) {
  // "pub_date" has to be valid as a whole, so "2026-03-01Tnoon" gives nothing, while only the
  // first ten bytes of a trimmed "buildDate" count, so text after the day does no harm. The row at
  // 23:30 with -05:00 is already March 2nd in UTC, yet the expected day is the written one, March
  // 1st. 2024 is a leap year and 2025 is not, hence the two rows for February 29th.
  struct Case {
    std::string members;  // after "version"
    std::optional<std::string> date;
  } cases[] = {
      {R"("pub_date":"2026-03-01T12:30:00Z")", "2026-03-01"},
      {R"("pub_date":"2026-03-01T23:30:00-05:00")", "2026-03-01"},  // the day as published
      {R"("pub_date":" 2024-02-29 ")", "2024-02-29"},
      {R"("pub_date":"2025-02-29")", std::nullopt},  // no such day
      {R"("pub_date":"2026-03-01Tnoon")", std::nullopt},
      {R"("pub_date":"  ","buildDate":"2026-03-04T10:00:00.000Z")", "2026-03-04"},
      {R"("pub_date":null,"buildDate":"2026-03-04")", "2026-03-04"},
      {R"("pub_date":"March 1st","buildDate":" 2026-03-04 10:00 build 7")", "2026-03-04"},
      {R"("pub_date":"2026-03-01","buildDate":"2026-03-04")", "2026-03-01"},
      {R"("buildDate":"2026-03-0")", std::nullopt},            // nine bytes
      {R"("buildDate":"2026-03-0é.1")", std::nullopt},         // the cut splits "é"
      {R"("buildDate":"2026-13-01T00:00:00Z")", std::nullopt},  // no thirteenth month
      {R"("notes":null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = check_feed("1.2.3", R"({"version":"1.2.4",)" + c.members + "}");
    // A date that cannot be read does not fail the check; it only makes releaseDate null.
    ASSERT_EQ(reply.status, 200) << c.members << "\n" << reply.body;
    EXPECT_EQ(json(reply)["releaseDate"], c.date ? Json(*c.date) : Json(nullptr)) << c.members;
  }
}

TEST_F(UpdateCheck, AnAnswerOutsideTwoHundredsIsNamedWithItsReasonPhrase) {
  // The reason phrase is part of the expected text.
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {404, "the release feed answered 404 Not Found"},
      {503, "the release feed answered 503 Service Unavailable"},
      {300, "the release feed answered 300 Multiple Choices"},  // a redirect without a target
  };
  for (const auto& c : cases) {
    start("1.2.3");
    // The HTML body is there to show that none of it reaches the answer: the whole reply is
    // compared below.
    host.enqueue(fakes::error_reply(c.status, "<html>nope</html>", "text/html"));
    auto reply = check();
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})");
  }
}

TEST_F(UpdateCheck, RedirectsAreFollowedHopByHopUpToTen) {
  start("1.2.3", "/latest.json");
  // The five statuses that are followed. Ten hops use each of them twice, and since hops five
  // apart differ in being odd or even, each is met once with a relative and once with an absolute
  // target: 302 at hop 1 and at hop 6.
  const int kinds[] = {301, 302, 303, 307, 308};
  // Relative and absolute targets alike.
  for (int hop = 1; hop <= 10; ++hop) {
    std::string next = "/hop/" + std::to_string(hop);
    host.enqueue(fakes::redirect_reply(kinds[hop % 5], hop % 2 ? next : host.base_url() + next));
  }
  // The answer to the eleventh request, after the tenth and last redirect allowed.
  host.enqueue(fakes::feed_reply(R"({"version":"1.2.4"})"));
  auto reply = check();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json(reply)["latest"], "1.2.4");
  const auto sent = host.requests();
  // The first address plus ten hops.
  ASSERT_EQ(sent.size(), 11u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The targets must come in this order, which shows that each redirect is resolved and followed
    // in turn.
    EXPECT_EQ(sent[i].target, i == 0 ? "/latest.json" : "/hop/" + std::to_string(i));
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_FALSE(sent[i].header("user-agent"));
  }
}

TEST_F(UpdateCheck, TheEleventhRedirectAndOneToAnotherSchemeAreNotFollowed) {
  start("1.2.3");
  // Ten of these are followed. The eleventh answer is again a redirect and is refused, so the host
  // has seen eleven requests and never a twelfth.
  for (int hop = 0; hop < 11; ++hop) host.enqueue(fakes::redirect_reply(302, "/again"));
  auto reply = check();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "the release feed is unreachable: too many redirects (more than 10)");
  EXPECT_EQ(host.requests().size(), 11u);

  // A new core, but the same host: its count goes on from eleven.
  start("1.2.3");
  host.enqueue(fakes::redirect_reply(301, "ftp://127.0.0.1/latest.json"));
  reply = check();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply),
            "the release feed is unreachable: a redirect led to a ftp: address; only http and https are followed");
  // One more than before: the request that was answered with the ftp address, which itself was
  // never asked for.
  EXPECT_EQ(host.requests().size(), 12u);
}

TEST_F(UpdateCheck, AFeedThatCannotBeReachedInTimeIsUnreachable) {
  // Silent before the head: the time limit ends the request.
  start("1.2.3", "/latest.json", 300ms);
  fakes::Reply silent = fakes::feed_reply(R"({"version":"1.2.4"})");
  silent.stall_before_head = true;
  host.enqueue(silent);
  auto reply = check();
  EXPECT_EQ(reply.status, 502);
  // Only the prefix is checked, because the rest is the transfer's own message.
  EXPECT_TRUE(error_of(reply).starts_with("the release feed is unreachable: ")) << reply.body;

  // Silent in the middle of the body: the same limit ends the reading.
  start("1.2.3", "/latest.json", 300ms);
  // The head arrives, so fetch succeeds and the limit runs out in read_body. That is why the
  // expected word changes from "unreachable" to "unreadable".
  fakes::Reply cut = fakes::feed_reply(R"({"version":)");
  cut.stall_after_chunks = true;
  host.enqueue(cut);
  reply = check();
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(error_of(reply).starts_with("the release feed was unreadable: ")) << reply.body;

  // No host at all, and an address that is no URL.
  for (std::string url : {std::string("http://127.0.0.1:1/latest.json"), std::string("not a url")}) {
    UpdateCheckConfig update;
    update.current_version = "1.2.3";
    update.feed_url = url;
    // Goes around start, which would put the host's address in front of the url.
    start_with(update);
    reply = check();
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(error_of(reply).starts_with("the release feed is unreachable: ")) << url << ": " << reply.body;
  }
}

}  // namespace
}  // namespace veltrani::api::testing
