// The start in remote mode and the services that tell the shell which core
// it talks to: the session from the saved connection, the main window on
// the app scheme, the page's script, the navigation rule, the endpoint, the
// client's settings and the files of the user-interface folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/remote/cors.h"
#include "api/testing/chats_fixture.h"
#include "fake_app.h"
#include "logging/log.h"
#include "shell/desktop/remote.h"
#include "shell/desktop/server.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::shell::remote {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::ScratchHome;

// Drives the start of remote mode through a FakeApp, which records windows instead of opening
// them, on scratch homes that hold the saved connection. Control runs in one direction:
// write_config saves a connection, launch_session turns it into a RemoteSession, and boot_remote
// turns the session into a window, its script and its navigation rule; server::boot goes the whole
// way in one call. Later readers, remote_session and api_endpoint, take what they need from
// objects registered in the app's state, so a test that calls boot_remote directly registers
// RemoteMode and UiAssets first when it wants to look at them.
const std::string kToken = "vlt_" + std::string(40, 'c');

struct Scratch {
  ScratchHome home;
  Scratch() { fs::create_directories(home.data_dir()); }
  fs::path dir() const { return home.data_dir(); }
  // ASSERT_TRUE returns from this function only, which is why it has to be void. A failed write
  // marks the test as failed, but the test's body still goes on after the call.
  void save(const std::string& url, const std::string& name, bool active) {
    ASSERT_TRUE(write_config(dir(), RemoteConfig{url, name, active}));
  }
};

// Each message gets a closing "|", the last one too, so no records give "" and two give "a|b|".
// Comparing the whole string checks the text, the number and the order of the messages at once.
std::string messages(const logging::ScopedCapture& capture) {
  std::string out;
  for (const auto& r : capture.records()) out += r.message + "|";
  return out;
}

TEST(LaunchSession, NoSessionWithoutAnActiveValidConnection) {
  Scratch s;
  RemoteCtx ctx(s.dir(), store::SecretStore());
  // The token is saved first, so the missing sessions below are due to the connection alone.
  ASSERT_TRUE(ctx.tokens.set(kToken));
  logging::ScopedCapture capture;
  EXPECT_EQ(launch_session(ctx), std::nullopt);  // nothing saved
  s.save("https://10.0.0.5:8700", "laptop", false);
  EXPECT_EQ(launch_session(ctx), std::nullopt);  // inactive
  // Neither a missing nor an inactive connection is logged. The same capture goes on below, so the
  // count of one record there relies on this being empty.
  EXPECT_EQ(messages(capture), "");

  // The "?" has nothing after it and still makes the address invalid. This case differs from the
  // two above in that the user did switch the connection on, so the fall back to local is logged
  // with its reason.
  s.save("https://10.0.0.5/?", "laptop", true);
  EXPECT_EQ(launch_session(ctx), std::nullopt);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "the saved remote server address is invalid; running locally");
  EXPECT_EQ(records[0].field("reason"), "The address can't contain ? or # parts.");
}

TEST(LaunchSession, ASessionForEveryActiveValidConnection) {
  Scratch s;
  // The test keeps its own pointer to the backend, so it can put the token under the exact entry
  // name that launch_session has to read and later count the calls made to it.
  auto backend = std::make_shared<store::MemoryBackend>();
  RemoteCtx ctx(s.dir(), store::SecretStore::select(std::shared_ptr<store::SecretBackend>(backend)));
  backend->put("remote-client/device-token", kToken);

  // A private address with a token: the session carries it.
  s.save("http://192.168.1.20:8700", "laptop", true);
  {
    // Each capture lives in its own block, so the messages of one case don't show up in the next.
    logging::ScopedCapture capture;
    auto session = launch_session(ctx);
    ASSERT_TRUE(session);
    // The fields are positional: base address, host without the port, https flag, device name,
    // token, and the reason for a block. Two strings swapped here would still compile.
    EXPECT_EQ(*session, (RemoteSession{"http://192.168.1.20:8700", "192.168.1.20", false, "laptop", kToken, std::nullopt}));
    EXPECT_EQ(messages(capture), "remote mode: using a Veltrani server instead of the local core|");
    EXPECT_EQ(capture.records()[0].field("server"), "http://192.168.1.20:8700");
  }

  // Plain http to a public address: blocked, and the keyring is not asked.
  s.save("http://203.0.113.5:8700", "laptop", true);
  {
    logging::ScopedCapture capture;
    // An empty token alone could also come from a lookup that found nothing. Only an unchanged
    // number of calls shows that the block is decided before the keyring is read.
    auto before = backend->calls().size();
    auto session = launch_session(ctx);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->token, "");
    EXPECT_EQ(session->blocked, plain_http_refusal());
    EXPECT_EQ(backend->calls().size(), before);
    EXPECT_EQ(messages(capture), "plain http to a non-private host is refused; the token stays home|");
  }

  // No token saved: the session starts with an empty one. A device name
  // that fails its check is left empty.
  backend->put("remote-client/device-token", "");
  s.save("https://server.example", std::string(65, 'n'), true);
  auto session = launch_session(ctx);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, "");
  EXPECT_EQ(session->device_name, "");
  EXPECT_FALSE(session->blocked);
  EXPECT_TRUE(session->https);
}

TEST(RemoteInitScript, TheConnectionAndTheRemoteObjectOnTheAppOriginOnly) {
  // The quote in the device name would end the JavaScript string early if it were copied as it is,
  // so the expected text has it as lap\"top. The "</script>" in the token is expected unchanged.
  RemoteSession session{"http://192.168.1.20:8700", "192.168.1.20", false, "lap\"top", "tok</script>en", std::nullopt};
  // The origin test encloses the assignment, so the token is set only in a page whose origin
  // equals the app's. The whole script is compared, which also fixes the order of the keys.
  EXPECT_EQ(remote_init_script("veltrani://localhost", session),
            R"JS((() => { if (window.location.origin === "veltrani://localhost") { window.__VELTRANI__ = )JS"
            R"JS({"baseUrl":"http://192.168.1.20:8700","token":"tok</script>en","remote":{"name":"192.168.1.20",)JS"
            R"JS("url":"http://192.168.1.20:8700","deviceName":"lap\"top","clientVersion":"1.0.1","apiCompat":1,)JS"
            R"JS("blocked":null}}; } })();)JS");
  session.token = "";
  // U+2028 is a line separator that JSON allows unescaped inside a string. The script is expected
  // to carry it as it is, not as an escape.
  session.blocked = "no \u2028 way";
  EXPECT_NE(remote_init_script("veltrani://localhost", session).find(R"("token":"","remote")"), std::string::npos);
  EXPECT_NE(remote_init_script("veltrani://localhost", session).find("\"blocked\":\"no \u2028 way\"}}"), std::string::npos);
  EXPECT_TRUE(remote_init_script("\xFF", session).starts_with(R"JS((() => { if (window.location.origin === "") {)JS"));
}

TEST(RemoteNavigation, TheAppOriginBlobAndAboutOnly) {
  const std::string app(kAppOrigin);
  // The page's origin and the origin known to the server's cross-origin rules are two constants.
  // The browser sends the page's origin with its calls, so a change to just one of them would cut
  // the page off from the server.
  EXPECT_EQ(app, api::cors::kDesktopOrigin);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"veltrani://localhost/index.html", true},
      {"veltrani://localhost/settings?tab=remote#top", true},
      {"veltrani://localhost", true},
      {"about:blank", true},
      {"blob:veltrani://localhost/0b6c", true},
      {"veltrani://localhost:1/index.html", false},
      {"veltrani://evil/index.html", false},
      {"velverify://localhost/", false},
      {"http://192.168.1.20:8700/", false},
      {"https://192.168.1.20:8700/", false},
      {"http://localhost/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,x", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_navigation_allowed(c.url, app), c.allowed) << c.url;
  // An http app origin is compared as the URL Standard serialises origins.
  EXPECT_TRUE(remote_navigation_allowed("http://127.0.0.1:80/x", "http://127.0.0.1"));
  EXPECT_FALSE(remote_navigation_allowed("http://127.0.0.1:81/x", "http://127.0.0.1"));
}

TEST(BootRemote, WithoutAUserInterfaceFolderRemoteModeCannotStart) {
  FakeApp app;
  RemoteSession session{"https://10.0.0.5", "10.0.0.5", true, "a", kToken, std::nullopt};
  auto booted = boot_remote(app, session, std::nullopt);
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), "the bundled UI (ui-dist/) is missing, so remote mode can't start");
  // The missing folder has to be noticed before the window is created, or the user would get a
  // window with no page to load.
  EXPECT_TRUE(app.windows.empty());
  EXPECT_EQ(remote_session(app.state()), std::nullopt);
}

TEST(BootRemote, OpensTheMainWindowOnTheAppSchemeAndRecordsTheSession) {
  ScratchHome home;
  FakeApp app;
  // The test keeps pointers to both kinds of state where it needs them: boot_remote fills the
  // registered UiAssets, and the folder it chose can then be read from ui.
  auto ui = std::make_shared<UiAssets>();
  app.state().manage(ui);
  app.state().manage(std::make_shared<RemoteMode>());
  RemoteSession session{"http://192.168.1.20:8700", "192.168.1.20", false, "laptop", kToken, std::nullopt};
  ASSERT_TRUE(boot_remote(app, session, home.path()));

  EXPECT_EQ(ui->root(), home.path());
  ASSERT_EQ(app.windows.size(), 1u);
  // The label matters beyond this lookup: the permission checks below and the remote commands
  // accept calls from the window named "main".
  const auto& w = app.windows.at("main");
  EXPECT_EQ(w.title, "Veltrani");
  EXPECT_EQ(w.url, "veltrani://localhost/index.html");
  EXPECT_EQ(w.inner.width, 1180);
  EXPECT_EQ(w.inner.height, 780);
  ASSERT_TRUE(w.min);
  EXPECT_EQ(w.min->width, 640);
  EXPECT_EQ(w.min->height, 480);
  EXPECT_EQ(w.background.r, 236);
  EXPECT_EQ(w.background.g, 230);
  EXPECT_EQ(w.background.b, 218);
  EXPECT_EQ(w.background.a, 255);
  EXPECT_EQ(w.init_script, remote_init_script("veltrani://localhost", session));
  {
    // Three callbacks run but two messages are expected, since an allowed navigation is not
    // logged. The false returned for the server's address is what stops the load.
    logging::ScopedCapture capture;
    EXPECT_TRUE(w.on_navigation("veltrani://localhost/x"));
    EXPECT_FALSE(w.on_navigation("http://192.168.1.20:8700/"));
    w.on_new_window("https://example.com/");
    EXPECT_EQ(messages(capture), "blocked a foreign navigation (nothing opened)|denied a new-window request|");
  }
  EXPECT_EQ(remote_session(app.state()), session);

  // The page of the app origin may call the main window's commands; other
  // origins and other windows may not.
  using webview::Verdict;
  EXPECT_EQ(app.permissions().check("main", "veltrani://localhost", "remote_status"), Verdict::Allowed);
  EXPECT_EQ(app.permissions().check("main", "veltrani://localhost", "open_attachment"), Verdict::Allowed);
  EXPECT_EQ(app.permissions().check("main", "http://192.168.1.20:8700", "remote_status"), Verdict::Unknown);
  EXPECT_EQ(app.permissions().check("verify-1", "veltrani://localhost", "remote_status"), Verdict::Unknown);

  // A second boot does not move the folder.
  FakeApp again;
  // The second app shares the first one's UiAssets, whose folder can be set only once. The boot
  // still succeeds although its own folder is not taken.
  again.state().manage(ui);
  ScratchHome other;
  ASSERT_TRUE(boot_remote(again, session, other.path()));
  EXPECT_EQ(ui->root(), home.path());
}

TEST(BootRemote, AHostErrorEndsTheBoot) {
  ScratchHome home;
  FakeApp app;
  // The folder is present this time, so the boot gets as far as the window and fails there. The
  // host's text has to reach the caller, who has no other way to tell the two failures apart.
  app.refuse_windows = true;
  RemoteSession session{"https://10.0.0.5", "10.0.0.5", true, "a", kToken, std::nullopt};
  auto booted = boot_remote(app, session, home.path());
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), "no display for windows");
  EXPECT_EQ(remote_session(app.state()), std::nullopt);
}

// setenv changes the whole process and isn't undone at the end of a test, so both ServerBoot tests
// set their own value before they boot.
TEST(ServerBoot, AnActiveConnectionTakesNoLockAndStartsNoCore) {
  ScratchHome home;
  ::setenv("VELTRANI_UI_DIST", home.path().c_str(), 1);
  std::ofstream(home.path() / "index.html") << "<p>ui</p>";
  fs::create_directories(home.data_dir());
  // Plain http to a public address gives a blocked session. Blocked still counts as remote mode:
  // the window opens and no local core starts in its place.
  ASSERT_TRUE(write_config(home.data_dir(), RemoteConfig{"http://203.0.113.5:8700", "laptop", true}));
  FakeApp app;
  rt::Runtime runtime(1, 1);
  ASSERT_TRUE(server::boot(app, runtime, nullptr));
  EXPECT_TRUE(app.state().get<RemoteCtx>());
  auto session = remote_session(app.state());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->blocked);
  EXPECT_FALSE(app.state().get<server::ServerState>());
  // A local core holds this lock on the data folder while it runs, so a missing file is a second
  // sign, next to the missing ServerState, that none was started.
  EXPECT_FALSE(fs::exists(home.data_dir() / ".serve.lock"));
  EXPECT_EQ(app.windows.at("main").url, "veltrani://localhost/index.html");
  // Blocked: no endpoint for the updater or the attachments.
  EXPECT_EQ(api_endpoint(app.state()), std::nullopt);
}

TEST(ServerBoot, WithoutTheUserInterfaceRemoteModeFailsTheStart) {
  ScratchHome home;
  ::setenv("VELTRANI_UI_DIST", (home.path() / "nothing").c_str(), 1);
  fs::create_directories(home.data_dir());
  ASSERT_TRUE(write_config(home.data_dir(), RemoteConfig{"https://10.0.0.5", "laptop", true}));
  FakeApp app;
  rt::Runtime runtime(1, 1);
  auto booted = server::boot(app, runtime, nullptr);
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), "the bundled UI (ui-dist/) is missing, so remote mode can't start");
  EXPECT_TRUE(app.windows.empty());
  // RemoteMode is registered before the missing folder ends the boot, so it is found in the state
  // even after a failed start.
  EXPECT_TRUE(app.state().get<RemoteMode>());
}

TEST(ApiEndpoint, TheServerTheCoreOrNothing) {
  webview::StateRegistry state;
  EXPECT_EQ(api_endpoint(state), std::nullopt);  // nothing registered yet
  auto mode = std::make_shared<RemoteMode>();
  state.manage(mode);
  EXPECT_EQ(api_endpoint(state), std::nullopt);  // local mode before the core

  // The registry shares this object, so a change to mode->session is seen by the next api_endpoint
  // call without registering anything again. The path "/srv" stays part of the endpoint's address.
  mode->session = RemoteSession{"https://10.0.0.5/srv", "10.0.0.5", true, "a", kToken, std::nullopt};
  EXPECT_EQ(api_endpoint(state), (ApiEndpoint{"https://10.0.0.5/srv", kToken, true}));
  mode->session->blocked = plain_http_refusal();
  EXPECT_EQ(api_endpoint(state), std::nullopt);
  // The session is cleared so that the registry is back in local mode before the core is added.
  mode->session.reset();

  // The in-process core while it runs, then nothing.
  rt::Runtime runtime(2, 2);
  api::testing::TempDir data;
  auto config = api::ServerConfig::create(data.path());
  config.openstax = api::testing::offline_textbooks();
  auto started = runtime.block_on(api::serve(std::move(config)));
  ASSERT_TRUE(started);
  // Port and token are copied here because the started server is moved into ServerState below,
  // after which *started must not be read.
  const std::string base = "http://127.0.0.1:" + std::to_string(started->port);
  const std::string token = started->token.expose();
  auto core = std::make_shared<server::ServerState>();
  core->handle.emplace(std::move(*started));
  state.manage(core);
  EXPECT_EQ(api_endpoint(state), (ApiEndpoint{base, token, false}));
  server::shutdown(state, runtime);
  EXPECT_EQ(api_endpoint(state), std::nullopt);
}

TEST(HttpClient, EightSecondsNoRedirectsAndNoProxyForPlainHttp) {
  auto plain = http_client("http://192.168.1.20:8700");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->timeout(), std::chrono::milliseconds(8000));
  // A proxy for plain http would see the whole request, its authorization header included. With
  // https it passes on an encrypted tunnel, so there a proxy is allowed.
  EXPECT_FALSE(plain->uses_proxy());
  auto request = plain->request("GET", "/api/remote/hello");
  EXPECT_EQ(request.url, "http://192.168.1.20:8700/api/remote/hello");
  // The client's settings have to reach each request it builds; checking the client alone would
  // miss a request that lost them.
  EXPECT_EQ(request.total_timeout, std::chrono::milliseconds(8000));
  EXPECT_FALSE(request.use_proxy);
  auto tls = http_client("https://server.example/srv");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->uses_proxy());
  // The path is appended to the base address. Resolving "/api/x" as a relative URL would drop
  // "/srv" and miss a server that sits under a prefix.
  EXPECT_EQ(tls->request("POST", "/api/x").url, "https://server.example/srv/api/x");
}

TEST(AssetPath, IndexForTheRootAndNothingOutsideTheFolder) {
  // The part from the first ? or # is cut, then empty and "." segments are dropped:
  // "///assets/./app.js?v=2" becomes "assets/app.js". A ".." is refused even where it would stay
  // inside, as in "/a/../b", and a percent escape is refused, not decoded. "/" means the index,
  // but "/./" has nothing left after the dropping and gives no path.
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/?x=1", "index.html"},
      {"#top", "index.html"},
      {"/assets/app.js#top", "assets/app.js"},
      {"/./assets//app.js", "assets/app.js"},
      {"///assets/./app.js?v=2", "assets/app.js"},
      {"/../secret", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/%2e%2e/b", std::nullopt},
      {"/a%20b.html", std::nullopt},
      {"\\", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/./", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path(c.path), c.want) << c.path;
}

// Stands for the files compiled into the program. It answers a single path that the folder doesn't
// have, so each answer shows which of the two sources was asked. Its iter lists the name without
// the leading slash that get expects.
class Inner final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/only-inside") return std::string("compiled in");
    return std::nullopt;
  }
  std::vector<std::string> iter() const override { return {"only-inside"}; }
  std::vector<std::string> csp_hashes() const override { return {"sha256-x"}; }
};

TEST(BundledUi, TheFolderAloneAnswersOnceItIsSet) {
  ScratchHome home;
  fs::path root = home.path() / "ui";
  fs::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "<p>index</p>";
  std::ofstream(root / "assets" / "app.js") << "let x = 1;";
  // This file lies beside the root, not in it. It can be reached by a ".." or by the link made
  // below, and neither may return "outside".
  std::ofstream(home.path() / "secret") << "outside";
  fs::create_symlink(home.path() / "secret", root / "link.txt");
  // A folder with a file's name: it exists, but it has no contents to serve.
  fs::create_directories(root / "folder.js");

  auto ui = std::make_shared<UiAssets>();
  BundledUi bundled(ui, std::make_unique<Inner>());
  EXPECT_EQ(bundled.get("/only-inside"), "compiled in");
  EXPECT_EQ(bundled.csp_hashes(), std::vector<std::string>{"sha256-x"});
  EXPECT_EQ(ui->read("/"), std::nullopt);

  // From here on a path missing in the folder is simply missing; there is no fall back to Inner,
  // and its hashes are no longer offered. Only iter still lists Inner's names.
  ASSERT_TRUE(ui->set_root(root));
  // The first folder stays: the reads below still find index.html under root after this refused
  // call.
  EXPECT_FALSE(ui->set_root(home.path()));
  EXPECT_EQ(bundled.get("/only-inside"), std::nullopt);
  EXPECT_TRUE(bundled.csp_hashes().empty());
  EXPECT_EQ(bundled.iter(), std::vector<std::string>{"only-inside"});
  EXPECT_EQ(bundled.get("/"), "<p>index</p>");
  EXPECT_EQ(bundled.get("/./assets//app.js?v=1"), "let x = 1;");
  EXPECT_EQ(bundled.get("/../secret"), std::nullopt);
  EXPECT_EQ(bundled.get("/link.txt"), std::nullopt);  // a link planted in the folder
  EXPECT_EQ(bundled.get("/folder.js"), std::nullopt);
  EXPECT_EQ(bundled.get("/missing.js"), std::nullopt);

  NoAssets none;
  EXPECT_EQ(none.get("/"), std::nullopt);
  EXPECT_TRUE(none.iter().empty());
  EXPECT_TRUE(none.csp_hashes().empty());

  // The scheme's answers: the file with its type, else 404.
  auto page = serve_app_scheme(bundled, "veltrani://localhost/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>index</p>");
  auto script = serve_app_scheme(bundled, "veltrani://localhost/assets/app.js?v=3");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(serve_app_scheme(bundled, "veltrani://localhost").body, "<p>index</p>");
  // "localhostx" begins with the app's origin, so a plain prefix comparison would let it through.
  // Refused paths and foreign hosts get the same 404 as a missing file.
  for (const char* uri : {"veltrani://localhost/../secret", "veltrani://localhost/a/%2e%2e/b", "veltrani://localhost/\\",
                          "veltrani://localhostx/index.html", "veltrani://other/index.html",
                          "veltrani://localhost/missing.css"}) {
    EXPECT_EQ(serve_app_scheme(bundled, uri).status, 404) << uri;
  }
}

}  // namespace
}  // namespace veltrani::shell::remote
