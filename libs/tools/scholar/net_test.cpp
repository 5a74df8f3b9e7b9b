/*
 * Tests the scholarly transport at two levels. The plain tests call the error texts, header
 * parser, back-off, limiter and cache directly with chosen values; TransportTest sends whole
 * requests through a ScholarClient to a scripted loopback server. Replies are queued before the
 * requests that use them, so their order in a test is the order of the expected attempts. Retries
 * are observed through captured log records, and timing is checked against the real clock with
 * loose or one-sided bounds.
 */
#include "tools/scholar/net.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "fakes/scripted_server.h"
#include "fakes/web_site.h"
#include "logging/log.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "tools/scholar/client.h"
#include "tools/web/testing/test_resolver.h"

namespace veltrani::tools::scholar {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

// Sends the body as a single chunk. The content type is a parameter because the charset test
// depends on it.
Reply ok(std::string body, std::string content_type = "application/json") {
  Reply r;
  r.headers = {{"content-type", std::move(content_type)}};
  r.chunks = {std::move(body)};
  return r;
}

// Extra headers are added after those error_reply sets, which is how tests attach Retry-After or
// Location.
Reply status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r = fakes::error_reply(code, "{}");
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

TEST(FetchError, Texts) {
  EXPECT_EQ(net::FetchError::http_status(429).message(), "HTTP 429 (rate-limited)");
  EXPECT_EQ(net::FetchError::http_status(404).message(), "HTTP 404");
  EXPECT_EQ(net::FetchError::rate_limited(503, 30).message(),
            "HTTP 503 (rate-limited; the service asked to wait 30 s)");
  EXPECT_EQ(net::FetchError::message_text("timed out after 15 s").message(), "timed out after 15 s");
}

// The two long numbers are the largest 64-bit value and one more, which must give none and not
// wrap to 0. A lone "+" is empty once its sign is removed, and the last two cases fail the byte
// check that runs before trimming.
TEST(RetryAfter, ReadsWholeSecondsOnly) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {"5", 5},
      {"+2", 2},
      {" 7 ", 7},
      {"\t3", 3},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"3\x7f", std::nullopt},
      {"\xC2\xA0" "3", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    http::Headers headers{{"content-type", "text/plain"}};
    // Leaves the header out altogether for the first case, which is different from sending it
    // empty.
    if (value) headers.add("Retry-After", *value);
    EXPECT_EQ(net::retry_after(headers), seconds) << value.value_or("(absent)");
  }
}

TEST(Backoff, DoublesUpToTheEighthAttemptAndSaturates) {
  const RetryPolicy live = RetryPolicy::live();
  EXPECT_EQ(net::backoff(live, 0), 500ms);
  EXPECT_EQ(net::backoff(live, 1), 1s);
  EXPECT_EQ(net::backoff(live, 8), 128s);
  // The exponent stops at 8, so attempt 40 gives the same 500 ms * 256 = 128 s as attempt 8.
  EXPECT_EQ(net::backoff(live, 40), 128s);
  RetryPolicy huge = live;
  // Attempt 3 multiplies by 8, and a quarter of the maximum times 8 does not fit, so the result
  // must be the maximum itself.
  huge.base_delay = rt::Duration::max() / 4;
  EXPECT_EQ(net::backoff(huge, 3), rt::Duration::max());
}

TEST(RateLimiter, ReservesSlotsOneIntervalApart) {
  net::RateLimiter limiter(200ms);
  const auto t0 = rt::Clock::now();
  EXPECT_EQ(limiter.reserve(t0), 0ms);  // the first request never waits
  EXPECT_EQ(limiter.reserve(t0), 200ms);
  // The two calls before took t0 and t0+200 ms, so this one gets t0+400 ms, which is 350 ms away
  // from t0+50 ms.
  EXPECT_EQ(limiter.reserve(t0 + 50ms), 350ms);
  // Once the reserved slots have passed, a request goes at once.
  EXPECT_EQ(limiter.reserve(t0 + 10s), 0ms);
  // The call before took the slot at t0+10 s itself, so this one is a full interval later.
  EXPECT_EQ(limiter.reserve(t0 + 10s), 200ms);
}

TEST(ResponseCache, EmptiedWholeWhenFull) {
  net::ResponseCache cache;
  // Stops one short of capacity, so the replacement that follows finds 255 entries and does not
  // trigger the clear. The store after it brings the count to exactly 256.
  for (int i = 0; i < 255; ++i) cache.put("https://x.test/" + std::to_string(i), "body");
  cache.put("https://x.test/0", "replaced");
  cache.put("https://x.test/255", "body");
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.get("https://x.test/0"), "replaced");
  EXPECT_EQ(cache.get("https://x.test/0/"), std::nullopt);  // exact text only

  // This store finds 256 entries, clears them all and then inserts its own, which leaves a size of
  // 1.
  cache.put("https://x.test/256", "new");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("https://x.test/256"), "new");
  EXPECT_EQ(cache.get("https://x.test/1"), std::nullopt);
}

// The transport against a scripted loopback service, with shortened waits.
// Its guard admits loopback unless a test hands in another, so that
// redirects between loopback services can be followed.
class TransportTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  fakes::ScriptedServer server;
  // Back-off waits are 50 ms and then 100 ms, with three attempts in all.
  RetryPolicy policy{50ms, 5s, 2};
  // Must stay declared after policy: members are initialised in declaration order and make_client
  // reads policy here.
  std::shared_ptr<ScholarClient> client = make_client(policy);

  // By default there is no pacing and loopback is admitted, so a test changes only the setting it
  // is about.
  std::shared_ptr<ScholarClient> make_client(RetryPolicy retry, std::chrono::milliseconds timeout = 15s,
                                             Pacing pacing = {0ms, 0ms, 0ms, 0ms},
                                             HostGuard guard = HostGuard(true)) {
    net::Http http = net::client();
    http.timeout = timeout;
    // net::client() leaves the guard built with false, which refuses loopback, so it is replaced
    // before the client is created.
    http.guard = std::move(guard);
    return ScholarClient::create(ScholarEndpoints::defaults(), pacing, retry, std::move(http));
  }

  std::expected<std::string, std::string> get(std::string path) {
    return get_with(client, client->openalex(), std::move(path));
  }

  // The service should be taken from the same client c, since it carries the pacing state the
  // request waits on.
  std::expected<std::string, std::string> get_with(std::shared_ptr<ScholarClient> c, net::Service& service,
                                                   std::string path) {
    return runtime.block_on(c->get(service, server.base_url() + path));
  }

  // Turns each retry record into "service status wait", for example "OpenAlex 503 50ms", and skips
  // records with other messages. A wrong level or target fails the test, but the record is still
  // collected.
  static std::vector<std::string> retry_waits(const logging::ScopedCapture& capture) {
    std::vector<std::string> waits;
    for (const auto& r : capture.records()) {
      if (r.message != "scholar retry") continue;
      EXPECT_EQ(r.level, logging::Level::Debug);
      EXPECT_EQ(r.target, net::kLogTarget);
      waits.push_back(r.field("service") + " " + r.field("status") + " " + r.field("wait"));
    }
    return waits;
  }
};

// With max_retries at 2 the third attempt is the last one allowed, so success there also shows
// that the limit counts retries and not attempts.
TEST_F(TransportTest, RetriesServerErrorsThenCachesTheBody) {
  logging::ScopedCapture capture;
  server.enqueue(status(503));
  server.enqueue(status(503));
  server.enqueue(ok("{\"results\":[]}"));
  EXPECT_EQ(get("/works?search=x"), "{\"results\":[]}");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(retry_waits(capture), (std::vector<std::string>{"OpenAlex 503 50ms", "OpenAlex 503 100ms"}));
  auto ua = server.requests()[0].header("user-agent");
  EXPECT_EQ(ua, std::string(net::kUserAgent));

  // Cached: no request, even though the service would now fail.
  server.enqueue(status(500));
  EXPECT_EQ(get("/works?search=x"), "{\"results\":[]}");
  EXPECT_EQ(server.requests().size(), 3u);
  // Another URL is another request.
  EXPECT_EQ(get("/works?search=y"), std::unexpected(std::string("HTTP 500")));
}

TEST_F(TransportTest, FailuresEndTheRequestWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string error;
    std::size_t requests;
    std::vector<std::string> waits;
  };
  // Each row lists the replies in order, the final error, the number of requests and the waits
  // logged between them. A zero Retry-After skips the sleep but is still logged as 0ms. The 30 s
  // on a last attempt goes unread because the retry limit is tested first.
  const Case cases[] = {
      {"429 on every attempt",
       {status(429), status(429), status(429)},
       "HTTP 429 (rate-limited)",
       3,
       {"OpenAlex 429 50ms", "OpenAlex 429 100ms"}},
      {"Retry-After above the cap fails at once",
       {status(503, {{"Retry-After", "30"}})},
       "HTTP 503 (rate-limited; the service asked to wait 30 s)",
       1,
       {}},
      {"an HTTP-date Retry-After falls back to the back-off",
       {status(503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), status(502), status(500)},
       "HTTP 500",
       3,
       {"OpenAlex 503 50ms", "OpenAlex 502 100ms"}},
      {"Retry-After on the last attempt is not read",
       {status(503, {{"Retry-After", "0"}}), status(503, {{"Retry-After", "+0"}}),
        status(503, {{"Retry-After", "30"}})},
       "HTTP 503",
       3,
       {"OpenAlex 503 0ms", "OpenAlex 503 0ms"}},
      {"404 is not retried", {status(404)}, "HTTP 404", 1, {}},
      {"400 is not retried", {status(400)}, "HTTP 400", 1, {}},
      {"a redirect without a location is a status", {status(302)}, "HTTP 302", 1, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new capture for each case keeps the waits of one row out of the next.
    logging::ScopedCapture capture;
    // The server is shared by all rows and its request list keeps growing, so the count is checked
    // as a difference.
    const auto before = server.requests().size();
    for (const auto& r : c.replies) server.enqueue(r);
    EXPECT_EQ(get("/case" + std::to_string(n++)), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.name;
    EXPECT_EQ(retry_waits(capture), c.waits) << c.name;
  }
}

TEST_F(TransportTest, RetryAfterAtTheCapIsHonoured) {
  // A cap of 1 s puts the two header values on either side of the limit: 2 s is refused at once, 1
  // s equals the cap and is waited out.
  auto capped = make_client(RetryPolicy{50ms, 1s, 2});
  server.enqueue(status(429, {{"Retry-After", "2"}}));
  EXPECT_EQ(get_with(capped, capped->crossref(), "/a"),
            std::unexpected(std::string("HTTP 429 (rate-limited; the service asked to wait 2 s)")));

  server.enqueue(status(429, {{"Retry-After", "1"}}));
  server.enqueue(ok("fine"));
  const auto start = rt::Clock::now();
  EXPECT_EQ(get_with(capped, capped->crossref(), "/b"), "fine");
  // The back-off alone would be 50 ms, so a full second shows that the header's wait replaced it.
  EXPECT_GE(rt::Clock::now() - start, 1s);
}

TEST_F(TransportTest, TransportFailuresAreNotRetried) {
  // The 300 ms limit makes both stalls end quickly.
  auto quick = make_client(policy, 300ms);
  Reply hang = ok("never");
  // No status line ever arrives, so the failure comes from the send and not from reading the body.
  hang.stall_before_head = true;
  server.enqueue(hang);
  // The text names the constant kTimeout, so it says 15 s although this client gave up after 300
  // ms.
  EXPECT_EQ(get_with(quick, quick->pubmed(), "/hang"), std::unexpected(std::string("timed out after 15 s")));
  EXPECT_EQ(server.requests().size(), 1u);

  Reply stalled_body = ok("{\"partial\":");
  // Here the 200 head does arrive, so the time runs out in read_text_body and the error has the
  // other prefix.
  stalled_body.stall_after_chunks = true;
  server.enqueue(stalled_body);
  auto unreadable = get_with(quick, quick->pubmed(), "/stall");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("unreadable response: ")) << unreadable.error();
  EXPECT_EQ(server.requests().size(), 2u);

  // A port nobody listens on.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // the connection attempted afterwards is refused.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto refused = runtime.block_on(
      client->get(client->openalex(), "http://127.0.0.1:" + std::to_string(closed_port) + "/works"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("request failed: ")) << refused.error();

  // send_following does not parse the first URL itself, so this error comes from the HTTP client's
  // own refusal.
  auto bad_url = runtime.block_on(client->get(client->openalex(), "not a url"));
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_TRUE(bad_url.error().starts_with("request failed: ")) << bad_url.error();
}

TEST_F(TransportTest, FollowsRedirectsAndDecodesTheCharset) {
  // A relative Location, which must be resolved against the URL of the request that received it.
  server.enqueue(status(301, {{"Location", "/moved?x=1"}}));
  // The byte E9 is "é" in ISO-8859-1 and must come back as the UTF-8 pair C3 A9.
  server.enqueue(ok("caf\xE9", "text/plain; charset=iso-8859-1"));
  EXPECT_EQ(get("/old"), "caf\xC3\xA9");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/moved?x=1");

  // Queues eleven redirects: hops 0 to 10 use one each, and hop 10 finds the limit reached.
  for (int i = 0; i <= net::kMaxRedirects; ++i) server.enqueue(status(302, {{"Location", "/loop"}}));
  EXPECT_EQ(get("/loop"), std::unexpected(std::string("request failed: too many redirects")));
}

// A redirect is the service's word about where to go next: the guard
// judges every hop after the first, and the request goes only to the
// address it judged.
TEST_F(TransportTest, RedirectsGoOnlyWhereTheGuardAllows) {
  fakes::WebSite second;  // another loopback origin
  ASSERT_TRUE(second.ok());
  second.set("/secret", fakes::html_page("internal"));
  auto resolver = std::make_shared<FakeResolver>();
  // The name looks harmless but resolves to a private address, so the refusal has to come from the
  // lookup.
  resolver->answers["intranet.test"] = {{"10.1.2.3"}};
  // Refuses loopback, yet the first request still reaches the loopback server because hop 0 is not
  // put to the guard.
  auto strict = make_client(policy, 15s, {0ms, 0ms, 0ms, 0ms}, HostGuard(false, resolver));
  const std::pair<std::string, std::string> refused[] = {
      {second.base_url() + "/secret",
       fmt::format("request failed: refusing to fetch http://127.0.0.1:{}/secret: the host address 127.0.0.1 is "
                   "non-public (loopback)",
                   second.port())},
      {fmt::format("http://intranet.test:{}/secret", second.port()),
       fmt::format("request failed: refusing to fetch http://intranet.test:{}/secret: intranet.test resolves to a "
                   "non-public address (10.1.2.3)",
                   second.port())},
  };
  for (const auto& [location, text] : refused) {
    server.enqueue(status(302, {{"Location", location}}));
    EXPECT_EQ(get_with(strict, strict->openalex(), "/works"), std::unexpected(text)) << location;
  }
  // The refusals must come before any connection is made, not after an answer has been fetched.
  EXPECT_TRUE(second.requests().empty());

  // With loopback admitted, "localhost" is judged at 127.0.0.2 and the
  // connection goes there, never to the decoy the system's own lookup of
  // the name would find.
  fakes::WebSite judged("127.0.0.2");
  ASSERT_TRUE(judged.ok());
  // Shares the port with judged, so only the address of the connection decides which site answers.
  fakes::WebSite decoy("127.0.0.1", judged.port());
  ASSERT_TRUE(decoy.ok());
  judged.set("/paper", fakes::html_page("judged"));
  decoy.set("/paper", fakes::html_page("decoy"));
  resolver->answers["localhost"] = {{"127.0.0.2"}};
  auto admitting = make_client(policy, 15s, {0ms, 0ms, 0ms, 0ms}, HostGuard(true, resolver));
  server.enqueue(status(302, {{"Location", fmt::format("http://localhost:{}/paper", judged.port())}}));
  EXPECT_EQ(get_with(admitting, admitting->openalex(), "/pinned"), "judged");
  EXPECT_TRUE(decoy.requests().empty());
}

TEST_F(TransportTest, PacesEachServiceOnItsOwn) {
  // OpenAlex requests are 150 ms apart; Semantic Scholar's 5 s would show up clearly if its first
  // request had to wait.
  auto paced = make_client(policy, 15s, Pacing{150ms, 5s, 0ms, 0ms});
  // The replies are identical because the four requests may arrive in varying order.
  for (int i = 0; i < 4; ++i) server.enqueue(ok("x"));
  const auto start = rt::Clock::now();
  std::vector<std::future<rt::Duration>> done;
  // Captures nothing and takes its values as parameters: those are copied into the coroutine
  // frame, while captures would live in the lambda object. The service is a reference and stays
  // valid through the client.
  auto timed = [](std::shared_ptr<ScholarClient> c, net::Service& service, std::string url,
                  rt::Clock::time_point t0) -> rt::Task<rt::Duration> {
    auto fetching = c->get(service, std::move(url));
    co_await std::move(fetching);
    co_return rt::Clock::now() - t0;
  };
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<rt::Duration>>();
    done.push_back(promise->get_future());
    auto task = timed(paced, paced->openalex(), server.base_url() + "/oa" + std::to_string(i), start);
    // The lambda object is gone after this statement while the task may still run, so the task and
    // the promise are passed by value into its frame.
    runtime.spawn([](auto t, auto p) -> rt::Task<void> { p->set_value(co_await std::move(t)); }(std::move(task), promise));
  }
  // The first Semantic Scholar request does not wait for OpenAlex's slots,
  // though its own interval is long.
  EXPECT_LT(runtime.block_on(timed(paced, paced->semantic_scholar(), server.base_url() + "/s2", start)), 2s);

  std::vector<rt::Duration> finished;
  for (auto& f : done) finished.push_back(f.get());
  // The tasks run concurrently and may finish in another order than they were spawned.
  std::sort(finished.begin(), finished.end());
  // Sleeps never end early: the second and third start one and two
  // intervals after the first.
  EXPECT_GE(finished[1], 150ms);
  // The third slot is two intervals of 150 ms after the first.
  EXPECT_GE(finished[2], 300ms);
}

TEST_F(TransportTest, AnAbandonedRequestStopsWhereItStands) {
  // Parked in a transfer whose answer never comes.
  Reply hang = ok("never");
  hang.stall_before_head = true;
  server.enqueue(hang);
  rt::CancellationToken token;
  auto started = rt::Clock::now();
  std::thread canceller([&] {
    // Waits until the server has seen the request, so the cancel lands in a live transfer and not
    // before it.
    server.wait_for_requests(1, 5s);
    token.cancel();
  });
  auto raced = runtime.block_on(rt::race(client->get(client->openalex(), server.base_url() + "/hang"), token));
  canceller.join();
  EXPECT_EQ(raced, std::unexpected(rt::WaitError::Cancelled));
  // Well below the client's 15 s limit, so a pass cannot come from the ordinary time-out.
  EXPECT_LT(rt::Clock::now() - started, 5s);

  // Parked in a pacing wait.
  auto paced = make_client(policy, 15s, Pacing{0ms, 0ms, 30s, 0ms});
  server.enqueue(ok("first"));
  // Takes the free slot at once and moves the next one 30 s ahead, which parks the following
  // request in acquire().
  EXPECT_EQ(get_with(paced, paced->crossref(), "/first"), "first");
  rt::CancellationToken second;
  started = rt::Clock::now();
  std::thread later([&] {
    // The second request never reaches the server while it is parked, so there is nothing to wait
    // for but a short delay.
    std::this_thread::sleep_for(100ms);
    second.cancel();
  });
  auto waited = runtime.block_on(rt::race(paced->get(paced->crossref(), server.base_url() + "/second"), second));
  later.join();
  EXPECT_EQ(waited, std::unexpected(rt::WaitError::Cancelled));
  EXPECT_LT(rt::Clock::now() - started, 5s);
}

}  // namespace
}  // namespace veltrani::tools::scholar
