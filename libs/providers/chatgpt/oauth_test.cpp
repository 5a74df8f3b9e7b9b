/*
 * Checks the address building, the PKCE and id helpers and the token call. The pure helpers are
 * compared with exact strings, using scripted random bytes and fixed clocks where the result would
 * otherwise vary. The token call runs for real against a scripted local server: a test enqueues a
 * reply, the fixture's call() blocks until the coroutine ends, and the test then inspects the
 * result, the recorded requests or the captured log. Replies must be enqueued before the call that
 * consumes them, and the server's request count accumulates within a test.
 */
#include "providers/chatgpt/oauth.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "fakes/scripted_server.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/pkce.h"

namespace veltrani::providers::chatgpt {
namespace {

// Hands out the bytes it was given, in order, then fails.
class ScriptedRandom final : public core::RandomSource {
 public:
  explicit ScriptedRandom(std::string bytes, bool fail = false) : bytes_(std::move(bytes)), fail_(fail) {}
  std::expected<void, core::IoError> fill(std::span<std::byte> out) override {
    // All or nothing: a request for more bytes than remain fails and consumes none. The
    // subtraction cannot wrap, because pos_ advances only after this check and so never passes the
    // size.
    if (fail_ || out.size() > bytes_.size() - pos_)
      return std::unexpected(core::IoError::from_errno(EIO));
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool fail_;
};

// The issuer's trailing slash is kept on purpose in the expected values, giving "//" before the
// path, whereas the three slashes of api_base vanish.
TEST(Endpoints, AddressesTrimOnlyTheApiBase) {
  const OAuthEndpoints e{.issuer = "https://auth.example/", .api_base = "https://api.example/v1///"};
  EXPECT_EQ(e.models_url(), "https://api.example/v1/models");
  EXPECT_EQ(e.responses_url(), "https://api.example/v1/responses");
  EXPECT_EQ(e.jwks_url(), "https://auth.example//.well-known/jwks.json");
  EXPECT_EQ(e.openid_configuration_url(), "https://auth.example//.well-known/openid-configuration");
  EXPECT_EQ(e.token_url(), "https://auth.example//api/accounts/oauth/token");
  const auto d = OAuthEndpoints::defaults();
  EXPECT_TRUE(d.issuer.starts_with("https://"));
  EXPECT_TRUE(d.api_base.starts_with("https://"));
}

// Comparing whole addresses pins the order of the parameters as well as their encoding. The values
// are picked to need it: '~' becomes %7E, the space in the nonce becomes '+', and the slashes
// ending api_base survive as %2F%2F%2F.
TEST(AuthorizeUrl, QueryBytesWithAndWithoutHints) {
  const OAuthEndpoints e{.issuer = "http://127.0.0.1:9", .api_base = "http://127.0.0.1:8/api///"};
  AuthorizeParams p{.host_id = "urn:uuid:1",
                    .redirect_uri = "http://127.0.0.1:5555/auth/callback",
                    .state = "st~ate",
                    .nonce = "n o",
                    .code_challenge = "cc-_",
                    .client_id = std::nullopt,
                    .id_token_hint = std::nullopt,
                    .login_hint = std::nullopt};
  EXPECT_EQ(oauth::build_authorize_url(e, p).value(),
            "http://127.0.0.1:9/api/accounts/authorize?client_id=app_vltrn0bootstrap1&agent_name_hint=Veltrani"
            "&ext_agent_host_id=urn%3Auuid%3A1&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fauth%2Fcallback"
            "&scope=openid+profile+email+offline_access+resource.invoke+chatgpt.tokens.use.direct"
            "&resource=http%3A%2F%2F127.0.0.1%3A8%2Fapi%2F%2F%2F&state=st%7Eate&nonce=n+o"
            "&code_challenge_method=S256&code_challenge=cc-_");
  // With a client id set, agent_name_hint must disappear and both hints appear. The '+' in the
  // login hint has to become %2B, since a bare '+' would be read back as a space.
  p.client_id = "app_minted";
  p.id_token_hint = "a.b.c";
  p.login_hint = "me+x@example.org";
  EXPECT_EQ(oauth::build_authorize_url(e, p).value(),
            "http://127.0.0.1:9/api/accounts/authorize?client_id=app_minted&ext_agent_host_id=urn%3Auuid%3A1"
            "&id_token_hint=a.b.c&login_hint=me%2Bx%40example.org&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fauth%2Fcallback"
            "&scope=openid+profile+email+offline_access+resource.invoke+chatgpt.tokens.use.direct"
            "&resource=http%3A%2F%2F127.0.0.1%3A8%2Fapi%2F%2F%2F&state=st%7Eate&nonce=n+o"
            "&code_challenge_method=S256&code_challenge=cc-_");
  // The spaces make the issuer unparsable as a URI, so an error is expected rather than an
  // address.
  const OAuthEndpoints broken{.issuer = "not a url", .api_base = "b"};
  EXPECT_FALSE(oauth::build_authorize_url(broken, p));
}

TEST(Pkce, RandomValuesHaveTheirShapes) {
  auto v = pkce::random_b64url_32();
  ASSERT_TRUE(v);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. A SHA-256 digest is
  // also 32 bytes, hence the same length for the challenge.
  EXPECT_EQ(v->size(), 43u);
  EXPECT_EQ(v->find('='), std::string::npos);
  EXPECT_EQ(pkce::challenge_s256(*v).size(), 43u);
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce::challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto id = pkce::mint_id("acct");
  ASSERT_TRUE(id);
  // "acct_" accounts for 5 characters; the remaining 16 carry 96 bits, or 12 bytes.
  EXPECT_EQ(id->size(), 5u + 16u);
  EXPECT_TRUE(id->starts_with("acct_"));
  EXPECT_TRUE(pkce::b64url_decode(id->substr(5)));

  // All-ones and all-zeros input shows which bits are forced: the version digit is 4 in both, and
  // the top two bits of the variant byte are 10, turning 0xff into 0xbf and 0x00 into 0x80.
  // Exactly 16 bytes are supplied, so drawing any more would fail.
  ScriptedRandom ones(std::string(16, '\xff'));
  EXPECT_EQ(pkce::mint_urn_uuid(ones).value(), "urn:uuid:ffffffff-ffff-4fff-bfff-ffffffffffff");
  ScriptedRandom zeros(std::string(16, '\0'));
  EXPECT_EQ(pkce::mint_urn_uuid(zeros).value(), "urn:uuid:00000000-0000-4000-8000-000000000000");

  // Each helper has to pass a failing random source on as an error instead of returning an id or
  // verifier.
  ScriptedRandom broken("", true);
  for (auto r : {pkce::random_b64url_32(broken), pkce::mint_urn_uuid(broken), pkce::mint_id("acct", broken)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("OS RNG failed: ")) << r.error();
  }
}

// A time before the epoch must clamp to 0; converted straight to an unsigned value, -5 would wrap
// to a huge number.
TEST(Pkce, ClockBeforeTheEpochReadsZero) {
  EXPECT_EQ(pkce::now_ms(core::FixedClock::at_millis(-5)), 0u);
  EXPECT_EQ(pkce::now_ms(core::FixedClock::at_millis(1'700'000'000'123)), 1'700'000'000'123u);
}

TEST(Pkce, Base64UrlDecodeIsStrict) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  // An accepted text has one spelling only. "AA" holds 12 bits, one byte plus four spare zero
  // bits; "AB" sets one of those spare bits and is refused, as is "AAB" with its two. A lone "A"
  // has 6 bits, too few for a byte. "_-8" is 63, 62, 60, which gives ff ef. The zero bytes need
  // explicit lengths, as a plain literal would end at the first one.
  const Case cases[] = {
      {"", ""},
      {"AA", std::string_view("\0", 1)},
      {"AAA", std::string_view("\0\0", 2)},
      {"_-8", "\xff\xef"},
      {"AA==", std::nullopt},  // padding
      {"AB", std::nullopt},    // non-canonical trailing bits
      {"AAB", std::nullopt},
      {"A", std::nullopt},
      {"A+AA", std::nullopt},  // standard alphabet
      {"AA AA", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pkce::b64url_decode(c.text);
    if (c.bytes) {
      // The fatal check has to come before the dereference, which is undefined on a result that
      // holds an error.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with("invalid base64url: ")) << r.error();
    }
  }
  const std::string all = "\x00\x01\xfe\xff\x10 hello";
  EXPECT_EQ(pkce::b64url_decode(pkce::b64url_encode(all)).value(), all);
}

TEST(OAuthHelpers, StrFieldAndErrorCodeReduction) {
  // The empty string, the number and the missing member d must all read as absent, and so must a
  // lookup in a document that is no object.
  auto doc = core::parse_json(R"({"a":"x","b":"","c":5})").value();
  EXPECT_EQ(oauth::str_field(doc, "a"), "x");
  EXPECT_FALSE(oauth::str_field(doc, "b"));
  EXPECT_FALSE(oauth::str_field(doc, "c"));
  EXPECT_FALSE(oauth::str_field(doc, "d"));
  EXPECT_FALSE(oauth::str_field(core::Json(nullptr), "a"));
  EXPECT_EQ(oauth::reduce_error_code("bad code!"), "badcode");
  EXPECT_EQ(oauth::reduce_error_code(std::string(200, 'a')), std::string(64, 'a'));
}

// Gives each test its own runtime, server and client. The server is declared before the endpoints
// because their initializer reads its base_url(), and members are initialized in declaration
// order.
class TokenCallTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  fakes::ScriptedServer server;
  OAuthEndpoints endpoints{.issuer = server.base_url(), .api_base = "http://api.example/x/"};
  oauth::TokenClient client = oauth::build_token_client().value();

  // Runs a refresh grant to its end on the calling thread. "app c" and "r&t" are there to exercise
  // the form encoding; the resource pair is missing because token_call adds it.
  std::expected<TokenResponseFields, TokenCallError> call(rt::CancellationToken cancel = {}) {
    FormPairs pairs{{"grant_type", "refresh_token"}, {"client_id", "app c"}, {"refresh_token", "r&t"}};
    return runtime.block_on(oauth::token_call(client, endpoints, std::move(pairs), cancel));
  }
};

TEST_F(TokenCallTest, SendsTheFormAndReadsTheFields) {
  // The empty id_token and the numeric refresh_token are deliberate: both must come back unset
  // without spoiling the valid fields beside them.
  server.enqueue(fakes::error_reply(
      200, R"({"access_token":"at","id_token":"","scope":"openid","token_type":"Bearer","expires_in":3600.5,"refresh_token":7})"));
  auto r = call();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_token, "at");
  EXPECT_FALSE(r->id_token);
  EXPECT_FALSE(r->refresh_token);
  EXPECT_EQ(r->expires_in, 3600.5);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/accounts/oauth/token");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("user-agent"), "veltrani/0.1.0");
  // The caller's pairs keep their order and the resource comes last, with the trailing slash of
  // api_base intact.
  EXPECT_EQ(reqs[0].body,
            "grant_type=refresh_token&client_id=app+c&refresh_token=r%26t&resource=http%3A%2F%2Fapi.example%2Fx%2F");

  // A 2xx answer that is not JSON counts as a success with no fields, so callers cannot take a
  // value here as proof of a token.
  server.enqueue(fakes::error_reply(200, "<html>not json</html>", "text/html"));
  r = call();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->access_token);
  server.enqueue(fakes::error_reply(200, R"({"expires_in":"3600","id_token":5})"));
  r = call();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->expires_in);
  EXPECT_FALSE(r->id_token);
}

// Maps status and body to the error kind and to the logged code. The telling rows are the 500,
// Rejected because invalid_grant outranks the status, and the 403, Rejected by status alone while
// its code is logged as "badgrant".
TEST_F(TokenCallTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    TokenCallError want;
    std::string logged;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", TokenCallError::Rejected, "invalid_grant"},
      {400, R"({"error":"invalid_request"})", TokenCallError::Failed, "invalid_request"},
      {401, "nope", TokenCallError::Rejected, ""},
      {403, R"({"error":"bad grant!"})", TokenCallError::Rejected, "badgrant"},
      {429, "{}", TokenCallError::Failed, ""},
      {500, R"({"error":"invalid_grant"})", TokenCallError::Rejected, "invalid_grant"},
      {503, R"({"error":7})", TokenCallError::Failed, ""},
      {302, "", TokenCallError::Failed, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture per case lets the test expect exactly one record each time.
    logging::ScopedCapture capture;
    auto reply = fakes::error_reply(c.status, c.body);
    // The target lies on the same server, so a followed redirect would show up as an extra request
    // in the count after the loop.
    if (c.status == 302) reply.headers.emplace_back("Location", server.base_url() + "/elsewhere");
    server.enqueue(reply);
    auto r = call();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "the ChatGPT token endpoint refused the request");
    EXPECT_EQ(records[0].field("status"), std::to_string(c.status));
    EXPECT_EQ(records[0].field("grant"), "refresh_token");
    EXPECT_EQ(records[0].field("oauth_error"), c.logged);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));  // the redirect was not followed
}

TEST_F(TokenCallTest, OversizedBodyFailsAndCancellationWins) {
  // 2 << 20 is 2 MiB, twice the body cap, so the read fails despite the 200; nothing was
  // cancelled, hence Failed.
  server.enqueue(fakes::error_reply(200, std::string(2 << 20, ' ')));
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TokenCallError::Failed);

  fakes::Reply stalled;
  // With no response head coming, the call stays suspended in the send until the token is
  // cancelled.
  stalled.stall_before_head = true;
  server.enqueue(stalled);
  rt::CancellationToken cancel;
  // Waits for two requests because the oversized case above was the first. Cancelling only then
  // means the stalled request has reached the server. The 5-second wait is shorter than the
  // 15-second request limit, so the cancellation still comes before the timeout.
  std::thread canceller([&] {
    server.wait_for_requests(2, std::chrono::seconds(5));
    cancel.cancel();
  });
  r = call(cancel);
  // The join must precede the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TokenCallError::Cancelled);
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
