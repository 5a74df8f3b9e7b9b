/*
 * Runs HostGuard against a table-driven resolver and loopback servers, and checks what it refuses,
 * where it connects, how it follows redirects and how read_capped bounds a body. Most tests fill
 * the resolver's table and the server's pages first, build a guard over them, then fetch through
 * the fixture's helpers, which block on the runtime until the coroutine is done. A guard built
 * with false refuses loopback; one built with true may reach the loopback servers but still
 * refuses private and link-local addresses. Error texts are mostly compared whole, so rewording a
 * message in the guard means changing it here too.
 */
#include "tools/web/guard.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "fakes/scripted_server.h"
#include "fakes/web_site.h"
#include "platform/rt/runtime.h"
#include "tools/web/testing/test_resolver.h"

namespace veltrani::tools {
namespace {

using namespace std::chrono_literals;
using fakes::Page;
using fakes::WebSite;

class GuardTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 2};
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();

  // Callers must pass a URL that Url::parse accepts, since the parsed value is dereferenced right
  // after the expectation. The token is a fresh one that nobody cancels, so a test of cancellation
  // has to call the guard directly.
  std::expected<GuardedResponse, std::string> get(const HostGuard& guard, const std::string& url,
                                                  http::Headers headers = {}) {
    auto parsed = Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    return runtime.block_on(guard.get_following_redirects(*parsed, 5s, "guard-test/1", std::move(headers),
                                                          rt::CancellationToken()));
  }
  // An unexpected success is recorded as a failure and gives an empty string, because reading
  // error() from a result that holds a value is undefined behaviour.
  std::string error_of(const HostGuard& guard, const std::string& url) {
    auto r = get(guard, url);
    EXPECT_FALSE(r) << url << " was fetched";
    return r ? std::string() : r.error();
  }
  // The body is still unread when get returns, so it has to be drained here on the same runtime.
  // The default cap is 1 << 20, or 1,048,576 bytes, far above the pages these tests serve.
  std::string body_of(GuardedResponse& r, std::size_t cap = 1 << 20) {
    auto body = runtime.block_on(guard::read_capped(r.response, cap));
    EXPECT_TRUE(body);
    return body.value_or("");
  }
};

// The first URL points at a server that is really listening, so its empty request log shows that
// no request was sent. The resolver count of 0 shows that a literal address is judged without a
// lookup.
TEST_F(GuardTest, LiteralAddressesAreRefusedBeforeAnyConnection) {
  WebSite site;
  HostGuard guard(false, resolver);
  const std::pair<std::string, std::string> cases[] = {
      {site.base_url() + "/", fmt::format("refusing to fetch http://127.0.0.1:{}/: the host address 127.0.0.1 "
                                          "is non-public (loopback)", site.port())},
      {"http://127.1/x", "refusing to fetch http://127.0.0.1/x: the host address 127.0.0.1 is non-public (loopback)"},
      {"http://[::1]:8080/", "refusing to fetch http://[::1]:8080/: the host address ::1 is non-public (loopback)"},
      {"http://10.1.2.3/", "refusing to fetch http://10.1.2.3/: the host address 10.1.2.3 is non-public "
                           "(private (RFC 1918))"},
      {"http://[::ffff:10.1.2.3]/", "refusing to fetch http://[::ffff:a01:203]/: the host address ::ffff:10.1.2.3 "
                                    "is non-public (private (RFC 1918))"},
      {"http://[2002:a01:203::]/", "refusing to fetch http://[2002:a01:203::]/: the host address 2002:a01:203:: "
                                   "is non-public (private (RFC 1918))"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(error_of(guard, url), text);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(resolver->calls, 0);
}

// One non-public address is enough to refuse the name, even when a public one comes first, and the
// message names the offending address. Mixed.Test is looked up and reported in lower case, which
// is why the table key is lower case.
TEST_F(GuardTest, NamesAreJudgedByEveryAddressTheyResolveTo) {
  resolver->answers["mixed.test"] = {{"93.184.216.34", "10.0.0.7"}};
  resolver->answers["v6.test"] = {{"2606:2800::1", "fd00::5"}};
  resolver->errors["gone.test"] = "Name or service not known";
  // Here the lookup succeeds with an empty list. The guard has to report that as a failure, as
  // there is no address it could check or connect to.
  resolver->answers["empty.test"] = {{}};
  HostGuard guard(false, resolver);
  EXPECT_EQ(error_of(guard, "http://Mixed.Test/a"),
            "refusing to fetch http://mixed.test/a: mixed.test resolves to a non-public address (10.0.0.7)");
  EXPECT_EQ(error_of(guard, "https://v6.test/"),
            "refusing to fetch https://v6.test/: v6.test resolves to a non-public address (fd00::5)");
  EXPECT_EQ(error_of(guard, "http://gone.test/"), "could not resolve gone.test: Name or service not known");
  EXPECT_EQ(error_of(guard, "http://empty.test/"), "could not resolve empty.test: no addresses");
}

// This guard is built without the fake resolver, so the answer depends on the machine: localhost
// may give the IPv4 or the IPv6 loopback address first, and either message is accepted. Nothing
// needs to listen on port 9, since the fetch is refused.
TEST_F(GuardTest, LocalhostThroughTheSystemResolverIsRefused) {
  HostGuard guard;
  auto text = error_of(guard, "http://localhost:9/");
  EXPECT_TRUE(text == "refusing to fetch http://localhost:9/: localhost resolves to a non-public address (127.0.0.1)" ||
              text == "refusing to fetch http://localhost:9/: localhost resolves to a non-public address (::1)")
      << text;
}

// The proof of pinning: "localhost" would lead the client's own lookup to
// 127.0.0.1, where a decoy listens on the same port. The guard checked
// 127.0.0.2, so that is where the request must go, and a resolver that
// changes its answer after the check is never asked again.
TEST_F(GuardTest, ConnectionGoesOnlyToTheCheckedAddress) {
  WebSite checked("127.0.0.2");
  ASSERT_TRUE(checked.ok());
  // The decoy takes the port the first server got, so the two differ by address alone. Both must
  // be listening, or an empty decoy log would prove nothing.
  WebSite decoy("127.0.0.1", checked.port());
  ASSERT_TRUE(decoy.ok());
  checked.set("/", fakes::html_page("checked"));
  decoy.set("/", fakes::html_page("decoy"));
  resolver->answers["localhost"] = {{"127.0.0.2"}, {"127.0.0.1"}};
  HostGuard guard(true, resolver);

  auto r = get(guard, fmt::format("http://localhost:{}/", checked.port()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body_of(*r), "checked");
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_TRUE(decoy.requests().empty());
  ASSERT_EQ(checked.requests().size(), 1u);
  // Connecting to a checked address must not change the Host header, which still carries the name
  // and port from the URL.
  EXPECT_EQ(checked.requests()[0].header("host"), fmt::format("localhost:{}", checked.port()));
}

// Serves /rN as a redirect to /r(N+1) while N is below length, and as a final page from there on.
// With length 10, /r0 to /r9 redirect and /r10 answers "end 10". Targets must look like /r
// followed by digits, because substr(2) drops the first two characters and std::stoi throws on
// anything that is not a number.
void redirect_chain(WebSite& site, int length) {
  site.set_fallback([length](const fakes::RecordedRequest& req) {
    int n = std::stoi(req.target.substr(2));
    if (n < length) return fakes::redirect_page(302, fmt::format("/r{}", n + 1));
    return fakes::html_page(fmt::format("end {}", n));
  });
}

TEST_F(GuardTest, TenRedirectsAreFollowedAndEleventhIsNot) {
  WebSite site;
  HostGuard guard(true, resolver);
  redirect_chain(site, 10);
  auto r = get(guard, site.base_url() + "/r0", {{"Accept", "text/html"}, {"X-Second", "2"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url.href(), site.base_url() + "/r10");
  EXPECT_EQ(body_of(*r), "end 10");
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 11u);
  // The caller's headers and the user agent have to be sent again on each hop, not just on the
  // first. All hops here stay on one origin.
  for (const auto& req : requests) {
    EXPECT_EQ(req.header("accept"), "text/html");
    EXPECT_EQ(req.header("x-second"), "2");
    EXPECT_EQ(req.header("user-agent"), "guard-test/1");
  }

  // With length 11, /r10 is the eleventh request and answers with an eleventh redirect. The error
  // names its target, /r11, but that page is not requested, so the count is 11 as in the chain
  // that succeeded.
  WebSite longer;
  redirect_chain(longer, 11);
  EXPECT_EQ(error_of(guard, longer.base_url() + "/r0"),
            fmt::format("too many redirects (more than 10) fetching {}/r11", longer.base_url()));
  EXPECT_EQ(longer.requests().size(), 11u);
}

// The first hop is allowed in each case, so a refusal can only come from checking the redirect's
// target. The guard accepts loopback here, yet the private and link-local targets are still
// refused.
TEST_F(GuardTest, EveryHopIsCheckedAgain) {
  WebSite site;
  site.set("/to-private", fakes::redirect_page(301, "http://intranet.test/admin"));
  site.set("/to-literal", fakes::redirect_page(307, "http://[fe80::1]/"));
  site.set("/to-ftp", fakes::redirect_page(302, "ftp://files.test/a"));
  // This target lacks the closing bracket and does not parse, so the error names the page that
  // sent the redirect instead of the target.
  site.set("/to-bad", fakes::redirect_page(302, "http://[::1/"));
  // A relative target is resolved against the current URL: "next?x=1" replaces the last segment of
  // /relative and gives /next?x=1.
  site.set("/relative", fakes::redirect_page(303, "next?x=1"));
  site.set("/next?x=1", fakes::html_page("next page"));
  resolver->answers["intranet.test"] = {{"10.0.0.5"}};
  HostGuard guard(true, resolver);
  const std::string base = site.base_url();
  EXPECT_EQ(error_of(guard, base + "/to-private"),
            "refusing to fetch http://intranet.test/admin: intranet.test resolves to a non-public address "
            "(10.0.0.5)");
  EXPECT_EQ(error_of(guard, base + "/to-literal"),
            "refusing to fetch http://[fe80::1]/: the host address fe80::1 is non-public (link-local (fe80::/10))");
  EXPECT_EQ(error_of(guard, base + "/to-ftp"), "unsupported URL scheme \"ftp\" in redirect target ftp://files.test/a");
  EXPECT_EQ(error_of(guard, base + "/to-bad"),
            fmt::format("invalid redirect target from {}/to-bad: invalid IPv6 address", base));
  auto r = get(guard, base + "/relative");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url.href(), base + "/next?x=1");
  EXPECT_EQ(body_of(*r), "next page");
}

// A redirect status with no Location, or with one holding raw non-ASCII bytes, is handed back as
// an ordinary response with its own URL, just like the 404. Three requests for three fetches show
// that nothing was followed.
TEST_F(GuardTest, RedirectWithoutAUsableLocationIsTheResult) {
  WebSite site;
  Page no_location;
  no_location.status = 301;
  no_location.body = "stay";
  site.set("/none", no_location);
  site.set("/binary", fakes::redirect_page(302, "/caf\xC3\xA9"));
  Page missing;
  missing.status = 404;
  missing.body = "not here";
  site.set("/missing", missing);
  HostGuard guard(true, resolver);
  for (const auto& [path, status] : {std::pair{"/none", 301}, {"/binary", 302}, {"/missing", 404}}) {
    auto r = get(guard, site.base_url() + path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response.status(), status);
    EXPECT_EQ(r->url.href(), site.base_url() + path);
  }
  EXPECT_EQ(site.requests().size(), 3u);
}

TEST_F(GuardTest, TransportFailureNamesTheUrl) {
  // The port comes from a server that is destroyed at the end of the inner block, so by the time
  // of the fetch that server no longer listens there. The end of the message depends on the
  // transport, so only its prefix is compared.
  std::uint16_t port;
  {
    WebSite closed;
    port = closed.port();
  }
  HostGuard guard(true, resolver);
  auto text = error_of(guard, fmt::format("http://127.0.0.1:{}/x", port));
  EXPECT_TRUE(text.starts_with(fmt::format("fetch failed for http://127.0.0.1:{}/x: ", port))) << text;
}

// A turn cancelled while a hop waits for its answer ends the request
// there instead of waiting out the hop's time-out.
TEST_F(GuardTest, CancellationStopsAWaitingHop) {
  fakes::ScriptedServer server;
  fakes::Reply stalled;
  stalled.stall_before_head = true;
  server.enqueue(stalled);
  HostGuard guard(true, resolver);
  rt::CancellationToken cancel;
  auto url = *Url::parse(server.base_url() + "/slow");
  // The cancel has to come from another thread because block_on occupies this one. Waiting for the
  // server to see the request places the cancel after sending and before any answer. The 60 s
  // time-out is far longer than the 10 s wait, so the time-out is not what ends the request.
  std::thread canceller([&] {
    server.wait_for_requests(1, 10s);
    cancel.cancel();
  });
  auto r = runtime.block_on(guard.get_following_redirects(url, 60s, "guard-test/1", {}, cancel));
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("fetch failed for {}/slow: ", server.base_url()))) << r.error();
}

// A body of exactly the cap is kept, one byte more is refused, whether it
// arrives in one frame or several.
TEST_F(GuardTest, ReadCappedBoundary) {
  fakes::ScriptedServer server;
  auto reply = [](std::vector<std::string> chunks) {
    fakes::Reply r;
    r.chunks = std::move(chunks);
    return r;
  };
  // The replies are used in the order queued and must match the list of booleans below. Against a
  // cap of 5 the sizes are 5, 6, 2+3=5 and 3+2+1=6; the last one stands at exactly 5 after two
  // chunks and goes over with the third.
  server.enqueue(reply({"12345"}));
  server.enqueue(reply({"123456"}));
  server.enqueue(reply({"12", "345"}));
  server.enqueue(reply({"123", "45", "6"}));
  HostGuard guard(true, resolver);
  for (bool fits : {true, false, true, false}) {
    auto r = get(guard, server.base_url() + "/");
    ASSERT_TRUE(r) << r.error();
    auto body = runtime.block_on(guard::read_capped(r->response, 5));
    if (fits) {
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, "12345");
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind, guard::ReadCapError::Kind::TooLarge);
    }
  }
}

}  // namespace
}  // namespace veltrani::tools
