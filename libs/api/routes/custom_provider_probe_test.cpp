// The custom endpoint's base URL rules and its model-listing probe, against
// a loopback service that plays each answer.
#include <gtest/gtest.h>

#include "api/routes/custom_provider.h"
#include "fakes/openai_models.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::routes::custom_provider {
namespace {

using namespace std::chrono_literals;

// Checks the two halves of reaching a custom endpoint: a table of inputs for normalize_base_url,
// then probe_models against a scripted loopback server. The probe tests queue the replies first,
// call the fixture's probe(), which blocks until the coroutine ends, and then compare the result
// with the exact text a learner would read. The server also records what it received, so a test
// can show which headers were sent and that nothing was sent twice. Queued replies are used up in
// order, one per request.
TEST(CustomProviderBaseUrl, NormalisesOrRefusesInOrder) {
  struct Case {
    std::string input;
    std::string expected;  // the URL, or the refusal's text
    bool ok;
  };
  const std::string invalid = "invalid base URL: ";
  const std::vector<Case> cases = {
      {"HTTPS://API.Example.COM:443//", "https://api.example.com", true},
      {"  http://Example.com:80/v1/ \n", "http://example.com/v1", true},
      {"\u3000http://example.com:8080/v1//\u3000", "http://example.com:8080/v1", true},
      {"http://[0:0::1]:11434/v1", "http://[::1]:11434/v1", true},
      {"http://[::1]", "http://[::1]", true},
      {"https://B\u00FCcher.example/v1", "https://xn--bcher-kva.example/v1", true},
      {"http://:@example.com/", "http://example.com", true},
      {"", invalid + "relative URL without a base", false},
      {"   ", invalid + "relative URL without a base", false},
      {"example.com/v1", invalid + "relative URL without a base", false},
      {"http://", invalid + "empty host", false},
      {"ftp://user@", invalid + "empty host", false},
      {"http://example.com:99999/", invalid + "invalid port number", false},
      {"http://[::1/v1", invalid + "invalid IPv6 address", false},
      // A joiner outside the context that allows one.
      {"http://a\u200Db.example/", invalid + "invalid international domain name", false},
      {"ftp://user@example.com/", "the base URL must be http(s)", false},
      {"mailto:someone@example.com", "the base URL must be http(s)", false},
      {"http://user@example.com/v1", "the base URL must not carry credentials", false},
      {"https://:secret@example.com", "the base URL must not carry credentials", false},
      {"http://user:pw@example.com/?", "the base URL must not carry credentials", false},
      {"http://example.com/v1?", "the base URL must not carry a query or fragment", false},
      {"http://example.com/v1#", "the base URL must not carry a query or fragment", false},
      {"http://example.com/v1?key=1", "the base URL must not carry a query or fragment", false},
  };
  for (const auto& c : cases) {
    auto got = normalize_base_url(c.input);
    if (c.ok) {
      // An assertion that ends the test, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.input << ": " << got.error().body.dump();
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << *got;
      EXPECT_EQ(got.error().status, 400) << c.input;
      // Compares the whole dumped body, so an extra member such as "code" would fail too.
      EXPECT_EQ(got.error().body.dump(), core::Json({{"error", c.expected}}).dump()) << c.input;
    }
  }
}

// Turns the coroutine into a plain blocking call. GoogleTest builds a new fixture for each test,
// so the server's record of requests starts empty every time.
class CustomProviderProbe : public ::testing::Test {
 protected:
  // Only the total limit can be varied; the connect limit stays at its default, and the fresh
  // token is never cancelled. Without a key the probe gets nullopt and skips both the key routing
  // and the Authorization header.
  std::expected<std::vector<std::string>, std::string> probe(std::string base, std::optional<std::string> key = {},
                                                             std::chrono::milliseconds total = kProbeTotalTimeout) {
    std::optional<core::Secret> secret;
    if (key) secret = core::Secret::from_text(*key);
    return rt.block_on(probe_models(std::move(base), std::move(secret), rt::CancellationToken(),
                                    kProbeConnectTimeout, total));
  }

  rt::Runtime rt{2, 1};
  fakes::ScriptedServer endpoint;
};

TEST_F(CustomProviderProbe, AsksForTheListWithTheKeyAndReadsItsIds) {
  // Entry by entry: "a" is kept, the object without an "id", the bare "b" and the numeric 7 are
  // skipped, and the second "a" stays because duplicates are not merged. That leaves a, a, c.
  endpoint.enqueue(fakes::json_reply(R"({"data":[{"id":"a"},{"name":"x"},"b",{"id":7},{"id":"a"},{"id":"c"}]})"));
  endpoint.enqueue(fakes::models_list_reply({"m1"}));
  EXPECT_EQ(probe(endpoint.base_url() + "/v1", "sk-probe-0001"), (std::vector<std::string>{"a", "a", "c"}));
  EXPECT_EQ(probe(endpoint.base_url()), std::vector<std::string>{"m1"});

  auto seen = endpoint.requests();
  // Must hold before seen[0] and seen[1] are read.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-probe-0001");
  EXPECT_EQ(seen[0].header("user-agent"), "veltrani/0.1.0");
  // "/models" is appended to the base as it stands, so a base without a path asks for "/models"
  // and one ending in "/v1" for "/v1/models".
  EXPECT_EQ(seen[1].target, "/models");
  EXPECT_FALSE(seen[1].header("authorization"));
}

TEST_F(CustomProviderProbe, OutcomesOfEveryAnswer) {
  struct Case {
    const char* what;
    fakes::Reply reply;
    std::expected<std::vector<std::string>, std::string> expected;
    bool prefix_only = false;  // the rest is the transport's or parser's own wording
  };
  using Fail = std::unexpected<std::string>;
  const std::string parse = "the model list did not parse: ";

  fakes::Reply redirect = fakes::error_reply(302, "");
  // Points back at this same server, so a client that followed the redirect would show up as a
  // second request in the count below.
  redirect.headers.emplace_back("location", endpoint.base_url() + "/elsewhere/models");
  fakes::Reply too_large;
  too_large.headers = {{"content-type", "application/json"}};
  // Eight chunks of 1 MiB are 8,388,608 bytes, exactly the cap; the "{}" after them makes
  // 8,388,610. The text would parse as an empty object, so only its size can make this case fail.
  too_large.chunks.assign(8, std::string(1024 * 1024, ' '));
  too_large.chunks.push_back("{}");
  // A list of exactly the cap is read.
  std::string at_cap = fakes::models_list_body({"a"});
  // Padding with spaces keeps the JSON valid while the length reaches 8,388,608 bytes.
  at_cap.resize(kModelListCap, ' ');

  const std::vector<Case> cases = {
      {"401", fakes::error_reply(401, R"({"error":"no"})"),
       Fail("the endpoint rejected the credential (HTTP 401 Unauthorized)")},
      {"403", fakes::error_reply(403, "{}"), Fail("the endpoint rejected the credential (HTTP 403 Forbidden)")},
      {"500", fakes::error_reply(500, "{}"), Fail("the model-listing probe failed: HTTP 500 Internal Server Error")},
      {"a status without a phrase", fakes::error_reply(599, ""), Fail("the model-listing probe failed: HTTP 599")},
      {"a redirect is not followed", redirect, Fail("the model-listing probe failed: HTTP 302 Found")},
      {"not JSON", fakes::json_reply("<html>models</html>"), Fail(parse), true},
      {"over the cap", too_large, Fail(parse + "the body is larger than 8388608 bytes")},
      {"exactly the cap", fakes::json_reply(at_cap), std::vector<std::string>{"a"}},
      {"an array", fakes::json_reply(R"([{"id":"a"}])"), std::vector<std::string>{}},
      {"no data", fakes::json_reply(R"({"object":"list"})"), std::vector<std::string>{}},
      {"data not a list", fakes::json_reply(R"({"data":{"id":"a"}})"), std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    // Requests pile up over the cases, so each one is measured against the count before it.
    const auto before = endpoint.requests().size();
    endpoint.enqueue(c.reply);
    auto got = probe(endpoint.base_url(), "sk-probe-0001");
    // Exactly one request per probe, whatever the answer: no retry after a 500 and no second hop
    // after a 302.
    EXPECT_EQ(endpoint.requests().size(), before + 1) << c.what;
    if (c.expected) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    if (c.prefix_only) {
      EXPECT_TRUE(got.error().starts_with(c.expected.error())) << c.what << ": " << got.error();
      // The prefix alone is not enough; some reason must follow it.
      EXPECT_GT(got.error().size(), c.expected.error().size()) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
}

TEST_F(CustomProviderProbe, TransportFailuresAndTheTimeLimit) {
  const std::string failed = "the endpoint probe failed: ";
  fakes::Reply silent;
  // No status line ever arrives, so it is send() that fails, and the error has the transport's
  // prefix.
  silent.stall_before_head = true;
  endpoint.enqueue(silent);
  auto started = std::chrono::steady_clock::now();
  auto got = probe(endpoint.base_url(), std::nullopt, 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(failed)) << got.error();
  // Leaves a slow machine ample room over the 300 ms limit, yet stays below the 20 s default, so a
  // probe that ignored the given limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A body that starts and never ends is bounded by the same limit.
  fakes::Reply endless = fakes::json_reply(R"({"data":[)");
  // The head arrives with a success status, so the limit strikes while the body is read and the
  // error has the parse prefix instead.
  endless.stall_after_chunks = true;
  endpoint.enqueue(endless);
  got = probe(endpoint.base_url(), std::nullopt, 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("the model list did not parse: ")) << got.error();

  // A key never crosses the open network in clear text; nothing is sent.
  got = probe("http://8.8.8.8/v1", "sk-probe-0001");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "the endpoint probe failed: the API key is sent over plain http:// only to this computer or a private "
            "network address; use https:// for this endpoint");

  // Nothing listens on a port of a server that has gone.
  std::string gone;
  {
    fakes::ScriptedServer closed;
    gone = closed.base_url();
  }
  // Without a key the address is not judged at all, so this failure comes from the connection
  // itself.
  got = probe(gone);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(failed)) << got.error();
}

}  // namespace
}  // namespace veltrani::api::routes::custom_provider
