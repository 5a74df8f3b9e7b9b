// The remote listener and its routes, on loopback only: device routes, the
// listener's start, stop and restart through the settings route, its record
// file, TLS with a certificate made here, and event streams cut by a revoked
// device or a stopped listener.
#include "api/remote/server.h"

#include <gtest/gtest.h>

#include "api/routes/remote.h"
#include "api/testing/test_support.h"
#include "platform/http/testing/test_tls.h"
#include "platform/http_server/stream_body.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::get;
using http::testing::https_exchange;
using http::testing::make_test_cert;
using http::testing::TestCert;
using testing::parse_reply;
using testing::read_file;
using testing::request;
using testing::Served;
using testing::TempDir;
using testing::write_file;

// The real router with one event stream of its own, on every listener.
http::server::Router with_stream(std::shared_ptr<AppState> state) {
  auto r = routes::router(state);
  routes::RouteSpec spec{"GET", "/api/test/stream", [](routes::Call&) -> rt::Task<routes::Reply> {
                           auto stream = http::server::sse_stream();
                           // The event is queued before the response is returned, so a client that
                           // has read it knows its stream is open.
                           std::string hello = http::server::sse_event("hello", "{}");
                           EXPECT_EQ(stream->try_send(hello), rt::TrySend::Sent);
                           co_return http::server::sse_response(stream);
                         }};
  EXPECT_TRUE(routes::add(r, state, spec).has_value());
  return r;
}

std::vector<std::pair<std::string, std::string>> json_with(const std::string& bearer) {
  return {{"authorization", bearer}, {"content-type", "application/json"}};
}

std::uint16_t port_of(const core::Json& status) { return status["port"].get<std::uint16_t>(); }

// The core's data directory is the fixture's temporary one, so record_file() names the very file
// the core's RemoteServer uses. A second RemoteServer on that path can therefore check what was
// saved.
class RemoteTest : public ::testing::Test {
 protected:
  ServerConfig config() { return ServerConfig::create(data.path()); }
  std::filesystem::path record_file() const { return data.path() / "remote-listener.json"; }
  // Requests go to the core's own port with the launch token, so control does not depend on the
  // remote listener that these calls start and stop.
  testing::Reply put_server(Served& core, std::string body) {
    return request(core.port(), {"PUT", "/api/remote/server", json_with(core.bearer()), std::move(body)});
  }
  core::Json json(const testing::Reply& reply) { return core::parse_json(reply.body).value(); }

  rt::Runtime rt{2, 2};
  TempDir data;
};

TEST_F(RemoteTest, HelloAnswersAnyoneWithTheVersion) {
  Served plain(rt, config());
  auto hello = get(plain.port(), "/api/remote/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, R"({"app":"veltrani","version":"0.1.0","apiCompat":1})");
  EXPECT_EQ(hello.header("content-type"), "application/json");

  auto versioned = config();
  versioned.update_check = UpdateCheckConfig::create("1.0.1");
  Served shell(rt, std::move(versioned));
  // The meaningless token is there to show that this route answers without judging credentials.
  EXPECT_EQ(get(shell.port(), "/api/remote/hello", {{"authorization", "Bearer nonsense"}}).body,
            R"({"app":"veltrani","version":"1.0.1","apiCompat":1})");
}

TEST_F(RemoteTest, DeviceRoutes) {
  Served core(rt, config());
  auto auth = json_with(core.bearer());
  auto list = [&] { return get(core.port(), "/api/remote/devices", {{"authorization", core.bearer()}}); };
  EXPECT_EQ(list().body, R"({"devices":[]})");

  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {"{}", 400, R"({"error":"name must be a string","code":"invalid_device_name"})"},
      {R"({"name":5})", 400, R"({"error":"name must be a string","code":"invalid_device_name"})"},
      {"[\"Phone\"]", 400, R"({"error":"name must be a string","code":"invalid_device_name"})"},
      {R"({"name":"   "})", 400, R"({"error":"a device name is required","code":"invalid_device_name"})"},
      {R"({"name":"a/b"})", 400,
       R"({"error":"a device name may use letters, digits, spaces, '-', '_' and '.'","code":"invalid_device_name"})"},
  };
  // The cases cover a missing name, a wrong type, a body that is no object, a name of blanks only,
  // and a forbidden character. The first three share one answer.
  for (const auto& r : refusals) {
    auto reply = request(core.port(), {"POST", "/api/remote/devices", auth, r.body});
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_EQ(reply.body, r.answer) << r.body;
  }

  // The blanks around the name are trimmed and the unknown field is ignored.
  auto added = request(core.port(), {"POST", "/api/remote/devices", auth, R"({"name":" Phone ","other":1})"});
  ASSERT_EQ(added.status, 200);
  auto answer = json(added);
  EXPECT_EQ(answer["name"], "Phone");
  const std::string token = answer["token"].get<std::string>();
  // The four characters of "vlt_" and 64 more.
  EXPECT_EQ(token.size(), 68u);
  // Checks the order of the keys in the answer, which lookups by name would not notice.
  EXPECT_EQ(answer.begin().key(), "name");

  // Names are compared without regard to case, while the message repeats the name as it was sent.
  auto dup = request(core.port(), {"POST", "/api/remote/devices", auth, R"({"name":"phone"})"});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, R"({"error":"a device named \"phone\" already exists","code":"device_exists"})");

  auto listed = json(list());
  ASSERT_EQ(listed["devices"].size(), 1u);
  EXPECT_EQ(listed["devices"][0]["name"], "Phone");
  EXPECT_TRUE(listed["devices"][0]["lastSeenAt"].is_null());
  // The listing must not give out the stored hash of a token.
  EXPECT_FALSE(listed["devices"][0].contains("tokenSha256"));

  // The token works elsewhere, and is kept off the management routes.
  EXPECT_EQ(get(core.port(), "/api/unknown", {{"authorization", "Bearer " + token}}).status, 404);
  // 403 rather than 401: the token is recognised but may not manage devices. The count below
  // confirms that nothing was removed.
  EXPECT_EQ(request(core.port(), {"DELETE", "/api/remote/devices/Phone", {{"authorization", "Bearer " + token}}, {}}).status,
            403);
  EXPECT_EQ(json(list())["devices"].size(), 1u);

  auto unknown = request(core.port(), {"DELETE", "/api/remote/devices/Tablet", {{"authorization", core.bearer()}}, {}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no device named \"Tablet\"","code":"unknown_device"})");
  // The path decodes to " PHONE ", so the lookup trims and ignores case just as adding does.
  auto revoked = request(core.port(), {"DELETE", "/api/remote/devices/%20PHONE%20", {{"authorization", core.bearer()}}, {}});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(list().body, R"({"devices":[]})");
  // The same request gave 404 while the token was valid; 401 shows that it is now refused before
  // routing.
  EXPECT_EQ(get(core.port(), "/api/unknown", {{"authorization", "Bearer " + token}}).status, 401);

  // A lone bracket is incomplete JSON. The device list reports this as an error, unlike the
  // listener's record, which falls back to its defaults.
  write_file(data.path() / "remote-devices.json", "[");
  auto broken = list();
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(json(broken)["error"].get<std::string>().starts_with("the device list is unreadable: "));
  EXPECT_FALSE(json(broken).contains("code"));
}

TEST_F(RemoteTest, RecordFileIsReadLeniently) {
  // No core is needed, since reading and saving the record are plain file operations.
  RemoteServer server(record_file());
  struct Case {
    std::optional<std::string> file;
    ServerRecord record;
  } cases[] = {
      {std::nullopt, {false, "0.0.0.0", 8700}},
      {R"({"autostart": true})", {true, "0.0.0.0", 8700}},
      {R"({"autostart": true, "host": "10.0.0.2", "port": 0, "extra": [1]})", {true, "10.0.0.2", 0}},
      {R"({"autostart": true, "port": 70000})", {}},
      {R"({"autostart": true, "port": "8700"})", {}},
      {R"({"autostart": true, "port": 8700.0})", {}},
      {R"({"autostart": true, "autostart": true})", {}},
      {R"({"autostart": "yes"})", {}},
      {"[true]", {}},
      {"not json", {}},
  };
  // In the refused cases with "autostart": true, the expected record still has it false: one bad
  // field discards the good ones as well.
  for (const auto& c : cases) {
    // Each case starts without a file, so the first one really tests a missing file and none sees
    // its predecessor's.
    std::filesystem::remove(record_file());
    if (c.file) write_file(record_file(), *c.file);
    EXPECT_EQ(server.record(), c.record) << c.file.value_or("(none)");
  }
  ASSERT_TRUE(server.save_record({true, "192.168.1.4", 9000}).has_value());
  // Compares the exact text, which fixes the key order, the two-space indent and the absence of a
  // final newline.
  EXPECT_EQ(read_file(record_file()), "{\n  \"autostart\": true,\n  \"host\": \"192.168.1.4\",\n  \"port\": 9000\n}");
}

TEST_F(RemoteTest, SettingsRouteValidatesBeforeItActs) {
  Served core(rt, config());
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{}", "give serving and/or autostart (booleans)"},
      {R"({"other": 1})", "give serving and/or autostart (booleans)"},
      {R"({"serving": null})", "give serving and/or autostart (booleans)"},
      {"[true]", "give serving and/or autostart (booleans)"},
      {R"({"serving": "yes", "autostart": 1})", "serving must be a boolean"},
      {R"({"autostart": 1})", "autostart must be a boolean"},
      {R"({"serving": true, "port": 65536})", "port must be an integer from 0 to 65535"},
      {R"({"serving": true, "port": -1})", "port must be an integer from 0 to 65535"},
      {R"({"serving": true, "port": 8700.0})", "port must be an integer from 0 to 65535"},
      {R"({"serving": true, "port": "8700"})", "port must be an integer from 0 to 65535"},
      {R"({"serving": true, "host": "   "})", "host must be a non-empty string"},
      {R"({"serving": true, "host": 5})", "host must be a non-empty string"},
  };
  // The case with two wrong types names serving, which shows that it is checked before autostart.
  for (const auto& c : cases) {
    auto reply = put_server(core, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << c.body;
  }
  // No refused request may have saved anything on its way to the error.
  EXPECT_FALSE(std::filesystem::exists(record_file())) << "nothing was changed";

  auto stopped = put_server(core, R"({"serving": false, "port": "x"})");
  EXPECT_EQ(stopped.status, 200) << "the port is not looked at when stopping";
  // No start has been attempted, so host and port come from the record, which is missing and reads
  // as its defaults.
  EXPECT_EQ(stopped.body,
            R"({"serving":false,"url":null,"tls":false,"port":8700,"host":"0.0.0.0","privateOnly":false,"autostart":false,"error":null})");

  // The autostart is saved first, whatever the rest of the request.
  auto half = put_server(core, R"({"autostart": true, "serving": true, "port": "x"})");
  // The bad port fails the request only after autostart has been written, so a 400 here does not
  // mean that nothing changed.
  EXPECT_EQ(half.status, 400);
  EXPECT_TRUE(RemoteServer(record_file()).record().autostart);
  auto off = put_server(core, R"({"autostart": false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(json(off)["autostart"], false);
  EXPECT_EQ(json(off)["serving"], false) << "the listener is not touched";
}

TEST_F(RemoteTest, ListenerStartsStopsAndRestartsAndDevicesUseIt) {
  Served core(rt, config(), with_stream);
  // Added straight to the store, because this test is about using a token and not about the route
  // that issues one.
  auto phone = core.state().remote->device_store->add("Phone").value();
  const std::string device = "Bearer " + phone.token.expose();

  auto started = put_server(core, R"({"serving": true, "host": " 127.0.0.1 ", "port": 0})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto status = json(started);
  std::uint16_t port = port_of(status);
  // Port 0 was asked for, so the status must give the port the system chose; the rest of the test
  // connects to it.
  EXPECT_NE(port, 0);
  EXPECT_EQ(status["serving"], true);
  EXPECT_EQ(status["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(status["host"], "127.0.0.1") << "trimmed by the route";
  EXPECT_EQ(status["privateOnly"], true);
  EXPECT_EQ(status["tls"], false);
  // The record keeps the requested 0, not the chosen port, so a later start from it lets the
  // system choose again.
  EXPECT_EQ(RemoteServer(record_file()).record(), (ServerRecord{false, "127.0.0.1", 0})) << "remembered";

  // The same API, with device tokens, on the remote port.
  EXPECT_EQ(get(port, "/api/remote/hello").status, 200);
  // This body comes from behind authentication, so it shows that the device token was accepted.
  EXPECT_EQ(get(port, "/api/unknown", {{"authorization", device}}).body, "no static assets configured");
  // A token of the right shape that belongs to no device is refused like any other unknown one.
  EXPECT_EQ(get(port, "/api/unknown", {{"authorization", "Bearer vlt_" + std::string(64, 'a')}}).status, 401);
  EXPECT_EQ(get(port, "/api/remote/server", {{"authorization", device}}).status, 403);

  // Revoking the device ends its stream; the launch token's stays.
  Connection device_stream(port), local_stream(port);
  // Sent over raw connections, because a stream's response has no end for an ordinary request
  // helper to wait for.
  device_stream.send("GET /api/test/stream HTTP/1.1\r\nhost: x\r\nauthorization: " + device + "\r\n\r\n");
  local_stream.send("GET /api/test/stream HTTP/1.1\r\nhost: x\r\nauthorization: " + core.bearer() + "\r\n\r\n");
  // Both streams must be open before the revocation; otherwise a close could come from a request
  // that was refused after it.
  ASSERT_NE(device_stream.read_until("event: hello").find("event: hello"), std::string::npos);
  ASSERT_NE(local_stream.read_until("event: hello").find("event: hello"), std::string::npos);
  auto revoked = request(core.port(), {"DELETE", "/api/remote/devices/phone", {{"authorization", core.bearer()}}, {}});
  ASSERT_EQ(revoked.status, 204);
  EXPECT_TRUE(device_stream.read_to_close(5s));
  // A short wait is enough here, as the other stream has already closed. The same connection is
  // used again below to watch the restart.
  EXPECT_FALSE(local_stream.read_to_close(300ms));

  // Restarting on the same host and port replaces the listener (and ends
  // its streams); stopping closes the port.
  auto restarted = put_server(core, R"({"serving": true})");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  std::uint16_t again = port_of(json(restarted));
  EXPECT_TRUE(local_stream.read_to_close(5s)) << "the old listener's streams end with it";
  EXPECT_EQ(get(again, "/api/remote/hello").status, 200);
  auto stopped = put_server(core, R"({"serving": false})");
  EXPECT_EQ(json(stopped)["serving"], false);
  // With nothing running, the status falls back to the last request, whose port was 0.
  EXPECT_EQ(json(stopped)["port"], 0) << "the last request's port";
  EXPECT_FALSE(Connection(again).ok());

  // A port taken by someone else.
  auto taken = put_server(core, R"({"serving": true, "host": "127.0.0.1", "port": )" + std::to_string(core.port()) + "}");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(json(taken)["code"], "remote_bind_failed");
  // Host and port appear once: the server's own prefix is cut from its message and only the
  // system's reason is kept.
  EXPECT_EQ(json(taken)["error"],
            "could not listen on 127.0.0.1:" + std::to_string(core.port()) + ": Address already in use");
  // A separate read shows that the failure is remembered and not just returned to the request that
  // caused it.
  auto after = json(get(core.port(), "/api/remote/server", {{"authorization", core.bearer()}}));
  EXPECT_EQ(after["serving"], false);
  EXPECT_EQ(after["error"], json(taken)["error"]);
  EXPECT_TRUE(json(put_server(core, R"({"serving": false})"))["error"].is_null()) << "a stop clears the error";
}

TEST_F(RemoteTest, StartFailuresComeInTheirOrderAndBindNothing) {
  Served core(rt, config());
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string error;
  } cases[] = {
      {R"({"serving": true, "host": "203.0.113.7", "port": 0})", 400, "public_bind_requires_tls",
       "refusing to serve plain HTTP on 203.0.113.7: it is not a private address. Plain HTTP is allowed only on "
       "private networks (LAN, Tailscale, localhost); give --tls-cert and --tls-key to serve HTTPS on a public address"},
      {R"({"serving": true, "host": "no-such-host.invalid", "port": 0})", 400, "host_unresolvable",
       "could not resolve the host \\\"no-such-host.invalid\\\""},
  };
  for (const auto& c : cases) {
    auto reply = put_server(core, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"(","code":")" + c.code + R"("})");
  }

  // TLS files are read before anything else; unusable ones say why.
  auto files = TlsFiles{(data.path() / "missing.pem").string(), (data.path() / "key.pem").string()};
  // The host is unresolvable as well, so getting tls_invalid proves that the files are loaded
  // before the name is looked up. The server is called directly because the settings route takes
  // no files.
  auto tls = rt.block_on(core.state().remote->server->start(core.shared_state(), {"no-such-host.invalid", 0, files}));
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().code(), "tls_invalid");
  // The key file is missing too, but the certificate is the one reported.
  EXPECT_EQ(tls.error().message(), "could not read the TLS certificate " + files.cert + ": No such file or directory");
}

TEST_F(RemoteTest, TlsListenerServesVerifiedConnectionsAndKeepsItsFilesForLaterStarts) {
  TestCert cert = make_test_cert();
  write_file(data.path() / "cert.pem", cert.cert_pem);
  write_file(data.path() / "key.pem", cert.key_pem);
  Served core(rt, config());
  auto phone = core.state().remote->device_store->add("Phone").value();
  RemoteServer& server = *core.state().remote->server;

  // The files are given once, here; the restart further down passes none.
  ServeRequest request{"127.0.0.1", 0, TlsFiles{(data.path() / "cert.pem").string(), (data.path() / "key.pem").string()}};
  auto started = rt.block_on(server.start(core.shared_state(), request));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::uint16_t port = port_of(*started);
  EXPECT_EQ((*started)["tls"], true);
  EXPECT_EQ((*started)["url"], "https://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(std::filesystem::exists(record_file())) << "a start of the headless server is not remembered";

  // A client that connects and says nothing does not hold up the others.
  Connection silent(port);
  // This connection stays open without starting a handshake while the exchange below runs, so
  // handshakes have to proceed side by side.
  ASSERT_TRUE(silent.ok());
  auto reply = https_exchange(port, cert.cert_pem,
                              "GET /api/unknown HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " +
                                  phone.token.expose() + "\r\n\r\n");
  // 404 and not 401 shows that the device token was accepted over TLS.
  EXPECT_EQ(parse_reply(reply).status, 404) << reply;
  EXPECT_EQ(parse_reply(reply).body, "no static assets configured");
  auto plain = get(port, "/api/remote/hello");
  // Status 0 stands for a reply that could not be read as HTTP.
  EXPECT_EQ(plain.status, 0) << "plain HTTP to the TLS port fails the handshake";

  // A start without files (the settings route) still serves TLS.
  auto restarted = rt.block_on(server.start_from_desktop(core.shared_state(), "127.0.0.1", 0));
  // The restart replaces the first listener and takes its certificate from the files kept in
  // memory. Port 0 may give a new port, so the next request asks the status for it.
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ((*restarted)["tls"], true);
  auto hello = https_exchange(port_of(*restarted), cert.cert_pem, "GET /api/remote/hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(hello).body, R"({"app":"veltrani","version":"0.1.0","apiCompat":1})");
}

TEST_F(RemoteTest, AutostartAtBootAndStopWithTheCore) {
  // Written before the core exists, because the boot task reads the record once when it runs.
  ASSERT_TRUE(RemoteServer(record_file()).save_record({true, "127.0.0.1", 0}).has_value());
  auto desktop = config();
  desktop.remote_autostart = true;
  std::uint16_t port = 0;
  {
    // The inner scope ends the core before the last check, which needs it gone.
    Served core(rt, std::move(desktop));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    core::Json status;
    // The listener starts in a task of its own, so the test polls for it. The loop also ends at
    // the deadline, and the assertion after it tells the two outcomes apart.
    do {
      status = rt.block_on(core.state().remote->server->status());
      if (status["serving"] == true) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(status["serving"], true);
    port = port_of(status);
    EXPECT_EQ(get(port, "/api/remote/hello").status, 200);

    // This core shares the data directory and so the same record with autostart on; only the
    // configuration switch differs.
    Served headless(rt, config());
    EXPECT_EQ(rt.block_on(headless.state().remote->server->status())["serving"], false)
        << "without the switch the record is not acted on";
  }
  EXPECT_FALSE(Connection(port).ok()) << "the remote listener ends with the core";
}

}  // namespace
}  // namespace veltrani::api
