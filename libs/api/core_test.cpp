// The core served on a loopback port and spoken to over raw HTTP: start-up
// and shut-down, authentication, the router's framework answers, the error
// envelope and the static files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api.h"
#include "api/remote/cors.h"
#include "api/routes/routes.h"
#include "api/testing/test_support.h"
#include "logging/log.h"
#include "platform/http_server/stream_body.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using routes::Body;
using routes::Call;
using routes::Reply;
using testing::Connection;
using testing::get;
using testing::parse_reply;
using testing::request;
using testing::Served;
using testing::TempDir;
using testing::write_file;

// Runs of the JSON handler, so a test can show that a refused request never reached it. It is
// shared by the whole test program and written from runtime threads, so a test sets it to 0 before
// it counts.
std::atomic<int> json_calls{0};

// Routes of this test on top of the real router.
http::server::Router test_router(std::shared_ptr<AppState> state) {
  auto r = routes::router(state);
  // Answers with who was admitted: "none" without a caller, "local" for the launch token,
  // otherwise the device's name. The null check has to come first, and the device is read only
  // when the caller is not local.
  auto echo = [](Call& call) -> rt::Task<Reply> {
    const Caller* caller = call.caller();
    core::Json out = core::Json::object();
    out["caller"] = !caller ? "none" : caller->is_local() ? "local" : *caller->device;
    co_return json_response(200, out);
  };
  std::vector<routes::RouteSpec> specs = {
      {"GET", "/api/test/echo", echo},
      {"DELETE", "/api/test/echo", echo},
      {"POST", "/api/test/json",
       [](Call& call) -> rt::Task<Reply> {
         ++json_calls;
         // Sends the parsed body back as it was received, which lets a test compare key order as
         // well as values.
         co_return json_response(200, call.json);
       },
       Body::Json},
      {"GET", "/api/test/fail",
       [](Call&) -> rt::Task<Reply> {
         co_return std::unexpected(ApiError::coded(409, "turn_in_flight", "a turn is already running for this session"));
       }},
      {"GET", "/api/test/query",
       [](Call& call) -> rt::Task<Reply> {
         // An array of pairs rather than an object, so that the order and any repeated names of
         // the query stay visible.
         core::Json out = core::Json::array();
         for (const auto& [k, v] : call.query) out.push_back(core::Json::array({k, v}));
         co_return json_response(200, out);
       },
       Body::None, true},
      {"POST", "/api/test/upload/{id}",
       [](Call& call) -> rt::Task<Reply> {
         std::size_t n = 0;
         for (;;) {
           // Each read has three outcomes: an error, which becomes a 400, an empty optional at the
           // end of the body, or a piece. Only the sizes are added up, so the upload is never held
           // whole here.
           auto piece = co_await call.request.reader->next();
           if (!piece) co_return std::unexpected(ApiError::message(400, piece.error().text));
           if (!*piece) break;
           n += (*piece)->size();
         }
         co_return json_response(200, core::Json{{"chat", call.capture("id")}, {"bytes", n}});
       },
       Body::Multipart, false, routes::kUploadBodyLimit},
      {"GET", "/api/test/stream",
       [](Call&) -> rt::Task<Reply> {
         auto stream = http::server::sse_stream();
         std::string hello = http::server::sse_event("hello", "{}");
         // The event is queued before the response is returned, so a client that has read "hello"
         // knows its stream is live. The handler never closes the stream; the tests end it by
         // stopping the core or revoking the device.
         stream->try_send(hello);
         co_return http::server::sse_response(stream);
       }},
  };
  // EXPECT and not ASSERT, because the ASSERT macros return void and cannot be used in a function
  // that returns a router.
  for (const auto& spec : specs) EXPECT_TRUE(routes::add(r, state, spec).has_value());
  return r;
}

// Gives each test its own runtime, data folder and user interface folder. The cores are locals of
// the test bodies, so they are gone before the fixture destroys the folders and then, being
// declared first, the runtime.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    write_file(ui.path() / "index.html", "<!doctype html>entry");
    write_file(ui.path() / "assets/app.js", "console.log(1)");
    // The upper-case extension is deliberate: the static file test expects it to be served as a
    // plain octet stream.
    write_file(ui.path() / "assets/LOGO.PNG", "png bytes");
    write_file(data.path() / "notes.txt", "private notes");
    // Two ways out of the served folder, a linked file and a linked directory. The static file
    // test expects the entry page for both, not the private notes.
    std::filesystem::create_symlink(data.path() / "notes.txt", ui.path() / "link.txt");
    std::filesystem::create_symlink(data.path(), ui.path() / "outside");
  }
  ServerConfig config() {
    // Built anew at each call, so two cores in one test share the folders but not a config object.
    auto c = ServerConfig::create(data.path());
    c.ui_dist = ui.path();
    return c;
  }

  rt::Runtime rt{2, 2};
  TempDir data;
  TempDir ui;
};

TEST_F(CoreTest, ServesOnLoopbackWithAFreshTokenAndStopsWhenCancelled) {
  Served a(rt, config(), test_router);
  EXPECT_EQ(a.handle().host, "127.0.0.1");
  EXPECT_NE(a.port(), 0);
  const std::string& token = a.handle().token.expose();
  // 64 lowercase hex digits, which is 32 bytes of token.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get(a.port(), "/api/test/echo", {{"authorization", a.bearer()}}).body, R"({"caller":"local"})");

  // A second core on the same data folder while the first still runs: the first one's token must
  // mean nothing to it.
  Served b(rt, config(), test_router);
  EXPECT_NE(b.handle().token.expose(), token) << "a new token at every start";
  EXPECT_EQ(get(b.port(), "/api/test/echo", {{"authorization", a.bearer()}}).status, 401);

  // An open event stream ends when the core stops, and `finished` returns.
  Connection stream(a.port());
  stream.send("GET /api/test/stream HTTP/1.1\r\nhost: x\r\nauthorization: " + a.bearer() + "\r\n\r\n");
  // Waits for the first event before stopping. Otherwise the stop could come before the stream
  // exists, and the test would prove nothing about open streams.
  ASSERT_NE(stream.read_until("event: hello").find("event: hello"), std::string::npos);
  auto started = std::chrono::steady_clock::now();
  a.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(stream.read_to_close(5s));
  // A zero-length chunk closes a chunked HTTP body, so these last bytes tell an orderly end from a
  // dropped connection.
  EXPECT_TRUE(stream.received().ends_with("0\r\n\r\n")) << "the stream ends cleanly";
  EXPECT_FALSE(Connection(a.port()).ok()) << "nothing listens any more";
}

TEST_F(CoreTest, ABindFailureIsReportedAndLeavesNothingRunning) {
  Served first(rt, config(), test_router);
  // Asks for the port the first core still holds, so the bind has to fail while everything else in
  // the config is usable.
  auto second = rt.block_on(serve_on(config(), first.port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ServeError::Kind::Bind);
  // Only the beginning is compared, so the test does not depend on the wording of the cause after
  // it.
  EXPECT_TRUE(second.error().message().starts_with("could not bind the loopback listener: ")) << second.error().message();
}

TEST_F(CoreTest, BearerTokenCases) {
  Served core(rt, config(), test_router);
  const std::string token = core.handle().token.expose();
  // The scheme must be exactly "Bearer" and one space: lower case, two spaces or "Basic" are
  // refused even with the right token. The guard covers "/api" and "/apix" too, not just paths
  // below "/api/". The hello and browser routes are open by exact path, since
  // "/api/subscriptions/browser/x" gets 401, while the 410 shows that its request passed the
  // guard.
  struct Case {
    std::string target;
    std::optional<std::string> authorization;
    int status;
    std::string body;
  } cases[] = {
      {"/api/test/echo", std::nullopt, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api/test/echo", "", 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api/test/echo", "Bearer " + token, 200, R"({"caller":"local"})"},
      {"/api/test/echo", "bearer " + token, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api/test/echo", "Bearer  " + token, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api/test/echo", "Basic " + token, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api/test/echo", "Bearer", 401, R"({"error":"missing or invalid bearer token"})"},
      {"/apix", std::nullopt, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api", std::nullopt, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/index.html", std::nullopt, 200, "<!doctype html>entry"},
      {"/api/remote/hello", std::nullopt, 200, R"({"app":"veltrani","version":"0.1.0","apiCompat":1})"},
      {"/api/subscriptions/browser?id=x", std::nullopt, 410, R"({"error":"this browser action is expired or already used"})"},
      {"/api/subscriptions/browser/x", std::nullopt, 401, R"({"error":"missing or invalid bearer token"})"},
      {"/api/remote/devices", "Bearer " + token, 200, R"({"devices":[]})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // No value sends no header at all, while an empty string sends an empty header; the table
    // expects the same refusal for both.
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    auto reply = get(core.port(), c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.authorization.value_or("(none)");
    EXPECT_EQ(reply.body, c.body) << c.target << " " << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(reply.header("content-type"), "application/json");
    }
  }

  // A byte outside printable ASCII: refused, not counted, not logged.
  core.state().remote->limiter.locked_at("127.0.0.1", std::chrono::steady_clock::now() + std::chrono::hours(1));
  // The limiter was just asked with a clock one hour ahead. The count has to be zero here, so that
  // the count of one further down can only come from the "Bearer x" request.
  ASSERT_EQ(core.state().remote->limiter.address_count(), 0u);
  // Starts after the table, so the refusals above are not among the captured records.
  logging::ScopedCapture log;
  // The token itself is right; only the two bytes of a UTF-8 letter after it cause the refusal.
  auto odd = get(core.port(), "/api/test/echo", {{"authorization", "Bearer " + token + "\xC3\xA9"}});
  EXPECT_EQ(odd.status, 401);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(core.state().remote->limiter.address_count(), 0u);
  // Printable but not shaped like a token: this one is counted against the address and logged
  // once.
  auto malformed = get(core.port(), "/api/test/echo", {{"authorization", "Bearer x"}});
  EXPECT_EQ(malformed.status, 401);
  EXPECT_EQ(core.state().remote->limiter.address_count(), 1u);
  // ASSERT, because the next lines index the first record.
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "remote auth failed");
  EXPECT_EQ(log.records()[0].field("reason"), "malformed token");
  EXPECT_EQ(log.records()[0].field("peer"), "127.0.0.1");
}

TEST_F(CoreTest, DeviceTokensAreAdmittedKeptOffRemotePathsAndLimited) {
  Served core(rt, config(), test_router);
  // The device is added straight to the store, with no pairing over HTTP, and its token is taken
  // from the result.
  auto phone = core.state().remote->device_store->add("Phone").value();
  const std::string device = "Bearer " + phone.token.expose();

  EXPECT_EQ(get(core.port(), "/api/test/echo", {{"authorization", device}}).body, R"({"caller":"Phone"})");
  // The path decides and not the method: even reading the device list is refused to a device,
  // although the launch token may do it.
  for (auto method : {"GET", "POST", "DELETE"}) {
    auto refused = request(core.port(), {method, "/api/remote/devices", {{"authorization", device}}, {}});
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_EQ(refused.body, R"({"error":"this setting can only be changed on the server machine itself","code":"local_only"})");
  }

  logging::ScopedCapture log;
  // The right shape but not a token the store issued, so the logged reason is an unknown device
  // and not a malformed token.
  const std::string unknown = "Bearer vlt_" + std::string(64, '0');
  // All ten failures still get 401; the lock shows from the eleventh request on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(core.port(), "/api/test/echo", {{"authorization", unknown}}).status, 401);
  EXPECT_EQ(log.records().back().field("reason"), "unknown or revoked device token");

  // The valid device token goes first: once the address is locked out, a good device token from it
  // is refused as well.
  for (const auto& auth : {device, unknown}) {
    auto limited = get(core.port(), "/api/test/echo", {{"authorization", auth}});
    EXPECT_EQ(limited.status, 429);
    // The three escaped bytes are an em dash in UTF-8.
    EXPECT_EQ(limited.body,
              "{\"error\":\"too many failed sign-in attempts from this address \xE2\x80\x94 try again later\","
              "\"code\":\"rate_limited\"}");
    // A missing header reads as 0 and fails the lower bound below. A range is checked because the
    // seconds left depend on how long the requests took.
    int wait = std::stoi(limited.header("retry-after").value_or("0"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  EXPECT_EQ(log.records().back().message, "remote auth refused");
  EXPECT_EQ(log.records().back().field("reason"), "locked out");
  // Sent from the same address while it is locked out, so the launch token must be accepted before
  // the limiter is asked.
  EXPECT_EQ(get(core.port(), "/api/test/echo", {{"authorization", core.bearer()}}).status, 200)
      << "the launch token is never limited";
  EXPECT_EQ(get(core.port(), "/api/test/echo").status, 401) << "no token never reaches the limiter";
}

TEST_F(CoreTest, RevokingADeviceEndsItsStreamsAndNoOthers) {
  Served core(rt, config(), test_router);
  auto phone = core.state().remote->device_store->add("Phone").value();
  // True once the first event has arrived. Both streams have to be live before the revocation, or
  // their later state would say nothing.
  auto open_stream = [&](Connection& c, const std::string& bearer) {
    c.send("GET /api/test/stream HTTP/1.1\r\nhost: x\r\nauthorization: " + bearer + "\r\n\r\n");
    return c.read_until("event: hello").find("event: hello") != std::string::npos;
  };
  Connection device_stream(core.port()), local_stream(core.port());
  ASSERT_TRUE(open_stream(device_stream, "Bearer " + phone.token.expose()));
  ASSERT_TRUE(open_stream(local_stream, core.bearer()));

  ASSERT_TRUE(core.state().remote->device_store->revoke("Phone").has_value());
  // The revocation itself must end the open stream; the client sends nothing more on it.
  EXPECT_TRUE(device_stream.read_to_close(5s));
  EXPECT_TRUE(device_stream.received().ends_with("0\r\n\r\n"));
  // Nothing is expected to happen here, so the wait is short: it shows that the stream outlived
  // the revocation by 300 ms.
  EXPECT_FALSE(local_stream.read_to_close(300ms)) << "the launch token's stream is not tied to any device";
  EXPECT_EQ(get(core.port(), "/api/test/echo", {{"authorization", "Bearer " + phone.token.expose()}}).status, 401);
}

TEST_F(CoreTest, FrameworkAnswersMethodsBodiesAndQueries) {
  Served core(rt, config(), test_router);
  std::vector<std::pair<std::string, std::string>> auth = {{"authorization", core.bearer()}};

  auto wrong = request(core.port(), {"PUT", "/api/test/echo", auth, {}});
  EXPECT_EQ(wrong.status, 405);
  // HEAD is listed although the test registers only GET and DELETE, because it comes along with
  // GET.
  EXPECT_EQ(wrong.header("allow"), "GET,DELETE,HEAD");
  EXPECT_EQ(wrong.body, "");
  auto head = request(core.port(), {"HEAD", "/api/test/echo", auth, {}});
  EXPECT_EQ(head.status, 200);
  // The length of {"caller":"local"}, the body a GET would have sent; the next check shows that no
  // body follows the head.
  EXPECT_EQ(head.header("content-length"), "18");
  EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n") + 4), "");

  auto json_headers = auth;
  // The charset parameter must not keep the type from being recognised as JSON.
  json_headers.emplace_back("content-type", "application/json; charset=utf-8");
  auto echoed = request(core.port(), {"POST", "/api/test/json", json_headers, R"({"b":1,"a":[true]})"});
  EXPECT_EQ(echoed.status, 200);
  // "b" stays before "a": the keys are not sorted on the way through.
  EXPECT_EQ(echoed.body, R"({"b":1,"a":[true]})");
  // The successful call above has already counted one.
  json_calls = 0;
  auto untyped = request(core.port(), {"POST", "/api/test/json", auth, "{}"});
  EXPECT_EQ(untyped.status, 415);
  auto broken = request(core.port(), {"POST", "/api/test/json", json_headers, "{"});
  EXPECT_EQ(broken.status, 400);
  // A body that does not parse is answered in plain text, not in the JSON error envelope that
  // handlers' errors get.
  EXPECT_TRUE(broken.header("content-type")->starts_with("text/plain"));
  EXPECT_EQ(json_calls, 0) << "refused before the handler";

  // 3,000,000 bytes: over the JSON limit before the handler runs (the head
  // alone is enough to refuse it), within a streamed route at the upload limit.
  Connection big(core.port());
  // Only the head is sent. A server that waited for the announced bytes would never answer, so a
  // 413 shows that content-length alone decided.
  big.send("POST /api/test/json HTTP/1.1\r\nhost: x\r\nauthorization: " + core.bearer() +
           "\r\ncontent-type: application/json\r\ncontent-length: 3000000\r\n\r\n");
  big.read_to_close();
  EXPECT_EQ(parse_reply(big.received()).status, 413);
  EXPECT_EQ(json_calls, 0);
  // The same 3,000,000 bytes, this time really sent, pass because this route carries the upload
  // limit.
  auto upload = request(core.port(), {"POST", "/api/test/upload/c1", auth, std::string(3'000'000, 'x')});
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, R"({"chat":"c1","bytes":3000000})");

  auto query = get(core.port(), "/api/test/query?a=1&b=x%20y+z&c", auth);
  // Both "%20" and "+" become a space, and a name without "=" gets an empty value.
  EXPECT_EQ(query.body, R"([["a","1"],["b","x y z"],["c",""]])");
  EXPECT_EQ(get(core.port(), "/api/test/query?a=%zz", auth).status, 400);

  auto failure = get(core.port(), "/api/test/fail", auth);
  EXPECT_EQ(failure.status, 409);
  EXPECT_EQ(failure.body, R"({"error":"a turn is already running for this session","code":"turn_in_flight"})");
  EXPECT_EQ(failure.header("content-type"), "application/json");
}

TEST_F(CoreTest, CrossOriginLayerRunsBeforeAuthentication) {
  Served core(rt, config(), test_router);
  const std::string desktop(cors::kDesktopOrigin);
  // The preflight carries no token and still gets 204; authentication placed first would have
  // answered 401.
  auto preflight = request(core.port(), {"OPTIONS", "/api/test/echo",
                                         {{"origin", desktop}, {"access-control-request-method", "GET"}}, {}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), desktop);

  auto unauthorized = get(core.port(), "/api/test/echo", {{"origin", desktop}});
  EXPECT_EQ(unauthorized.status, 401);
  // The refusal has to carry the cross-origin headers too, or a page could not read headers such
  // as retry-after from it.
  EXPECT_EQ(unauthorized.header("access-control-expose-headers"), "etag, content-disposition, retry-after");

  // The token is valid, so only the origin can be the cause of the 403.
  auto foreign = get(core.port(), "/api/test/echo", {{"origin", "https://evil.example"}, {"authorization", core.bearer()}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"this origin may not call the Veltrani server","code":"origin_not_allowed"})");
}

TEST_F(CoreTest, StaticFilesFromTheUserInterfaceFolder) {
  Served core(rt, config(), test_router);
  const std::string entry = "<!doctype html>entry";
  // A path that names no servable file gets the entry page with 200, so addresses such as
  // "/settings/models" load the interface. Paths with "..", a zero byte or a broken escape get an
  // empty 404 instead. Escapes are decoded before that check, which is why "%2e%2e" fares like
  // "..", while "app%2ejs" finds its file. Doubled slashes and "." segments are ignored.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::optional<std::string> type;
  } cases[] = {
      {"/", 200, entry, "text/html; charset=utf-8"},
      {"///", 200, entry, "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript"},
      {"/assets/LOGO.PNG", 200, "png bytes", "application/octet-stream"},
      {"/assets/app.js?v=3", 200, "console.log(1)", "text/javascript"},
      {"/settings/models", 200, entry, "text/html; charset=utf-8"},
      {"/./index.html", 200, entry, "text/html; charset=utf-8"},
      {"/assets//app.js", 200, "console.log(1)", "text/javascript"},
      {"/../notes.txt", 404, "", std::nullopt},
      {"/assets/../../x", 404, "", std::nullopt},
      {"/%2e%2e/notes.txt", 404, "", std::nullopt},
      {"/assets/%2E%2E/%2e%2e/notes.txt", 404, "", std::nullopt},
      {"/index.html%00.js", 404, "", std::nullopt},
      {"/%zz", 404, "", std::nullopt},
      {"/link.txt", 200, entry, "text/html; charset=utf-8"},
      {"/outside/notes.txt", 200, entry, "text/html; charset=utf-8"},
      {"/assets/app%2ejs", 200, "console.log(1)", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto reply = get(core.port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // Compares optionals: an empty type means that the 404 must have no content-type header at
    // all.
    EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
  }
  // With a valid token, an unknown path under "/api" also falls through to the entry page, so its
  // status is 200 and not 404.
  auto unknown_api = get(core.port(), "/api/unknown", {{"authorization", core.bearer()}});
  EXPECT_EQ(unknown_api.status, 200);
  EXPECT_EQ(unknown_api.body, entry);
  auto post = request(core.port(), {"POST", "/settings", {}, "x"});
  EXPECT_EQ(post.body, entry) << "every method reaches the fallback";
}

TEST_F(CoreTest, StaticFilesWithoutAFolderOrWithoutAnEntryPage) {
  // No interface folder is set here, which gives a 404 with a text of its own.
  auto bare = ServerConfig::create(data.path());
  Served none(rt, std::move(bare), test_router);
  auto reply = get(none.port(), "/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "no static assets configured");

  // Removed before the core starts. Without an entry page the fallback is an empty 404, but files
  // that exist are still served.
  std::filesystem::remove(ui.path() / "index.html");
  Served no_index(rt, config(), test_router);
  auto missing = get(no_index.port(), "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(get(no_index.port(), "/assets/app.js").body, "console.log(1)");
}

}  // namespace
}  // namespace veltrani::api
