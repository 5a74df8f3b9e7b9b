/*
 * Tests the in-process core's helpers one by one and its shutdown against both a real core and one
 * that never ends. The pure rules (script text, navigation, asset folder) are checked with tables
 * of inputs and expected answers. The browser task and the shutdown run on a real runtime, with a
 * recording opener in place of the desktop's. Log captures serve as evidence as well, since
 * several refusals show up nowhere but in the log.
 */
#include "shell/desktop/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/testing/chats_fixture.h"
#include "logging/log.h"
#include "platform/rt/sleep.h"
#include "shell/desktop/testing/fakes.h"

namespace veltrani::shell::server {
namespace {

using testing::RecordingOpener;
using testing::ScratchHome;

// Tells whether something listens on the loopback port by making a real TCP connection. A refused
// connection answers false, which the shutdown test uses as proof that the listener is gone.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(BootInitScript, EscapesTheAddressAndTheTokenAsJsonStrings) {
  // In the second case the quotes come out escaped, while "</script>" and the three bytes of
  // U+2028 pass through unchanged. The string literals are split after \xA8 because a hex escape
  // would otherwise swallow the "e" of "end" as another digit.
  struct Case {
    std::string url;
    std::string token;
    std::string script;
  } cases[] = {
      {"http://127.0.0.1:8123", std::string(64, 'a'),
       R"JS((() => { if (window.location.origin === "http://127.0.0.1:8123") { window.__VELTRANI__ = {"baseUrl":"http://127.0.0.1:8123","token":")JS" +
           std::string(64, 'a') + R"JS("}; } })();)JS"},
      {"http://x\"y</script>", "t\"</script>\xE2\x80\xA8" "end",
       R"JS((() => { if (window.location.origin === "http://x\"y</script>") { window.__VELTRANI__ = {"baseUrl":"http://x\"y</script>","token":"t\"</script>)JS"
       "\xE2\x80\xA8" R"JS(end"}; } })();)JS"},
      {"", "", R"JS((() => { if (window.location.origin === "") { window.__VELTRANI__ = {"baseUrl":"","token":""}; } })();)JS"},
  };
  for (const auto& c : cases) EXPECT_EQ(boot_init_script(c.url, c.token), c.script);
  // An address that cannot be written as JSON falls back to "".
  EXPECT_TRUE(boot_init_script("\xFF", "t").starts_with(R"JS((() => { if (window.location.origin === "") {)JS"));
}

TEST(NavigationAllowed, OnlyTheCoresOriginAndLocalPseudoPages) {
  // The cases differ from this origin in one part at a time: host name, port, then scheme.
  // "localhost" is refused although it usually reaches the same machine, because origins are
  // compared as text and not resolved.
  const std::string origin = "http://127.0.0.1:8123";
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8123/", true},
      {"http://127.0.0.1:8123/sessions/x?y=1#z", true},
      {"http://127.0.0.1:8123", true},
      {"about:blank", true},
      {"blob:http://127.0.0.1:8123/0b6c", true},
      {"http://localhost:8123/", false},
      {"http://127.0.0.1:8124/", false},
      {"https://127.0.0.1:8123/", false},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.url, origin), c.allowed) << c.url;
}

TEST(ResolveStaticDir, PrefersTheVariableThenTheResourcesAndWarnsOtherwise) {
  // Declared first so that its destructor puts VELTRANI_UI_DIST back after the loop below has
  // changed it for each case.
  ScratchHome home;
  auto with_index = home.path() / "dist";
  std::filesystem::create_directories(with_index);
  std::ofstream(with_index / "index.html") << "<p>ui</p>";
  auto without = home.path() / "empty";
  std::filesystem::create_directories(without);
  auto resources = home.path() / "share";
  std::filesystem::create_directories(resources / "ui-dist");
  std::ofstream(resources / "ui-dist" / "index.html") << "<p>bundled</p>";
  // A plain file where a folder is expected: looking up "index.html" beneath it must give a plain
  // no, not an exception.
  auto file = home.path() / "file";
  std::ofstream(file) << "x";

  // The warnings are compared as a whole list, so a missing, extra or reordered warning fails the
  // case just as a wrong folder does.
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::filesystem::path> resources;
    std::optional<std::filesystem::path> answer;
    std::vector<std::string> warnings;
  } cases[] = {
      {with_index.string(), resources, with_index, {}},
      {without.string(), resources, resources / "ui-dist", {"VELTRANI_UI_DIST has no index.html \xE2\x80\x94 ignoring"}},
      {file.string(), resources, resources / "ui-dist", {"VELTRANI_UI_DIST has no index.html \xE2\x80\x94 ignoring"}},
      {std::string(""), resources, resources / "ui-dist", {"VELTRANI_UI_DIST has no index.html \xE2\x80\x94 ignoring"}},
      // Not valid UTF-8: ignored without a word.
      {std::string("/tmp/\xFF"), resources, resources / "ui-dist", {}},
      {std::nullopt, resources, resources / "ui-dist", {}},
      {std::nullopt, home.path(), std::nullopt, {"no SPA assets found (resource ui-dist/ or VELTRANI_UI_DIST)"}},
      {without.string(), std::nullopt, std::nullopt,
       {"VELTRANI_UI_DIST has no index.html \xE2\x80\x94 ignoring",
        "no SPA assets found (resource ui-dist/ or VELTRANI_UI_DIST)"}},
  };
  for (const auto& c : cases) {
    if (c.variable) ::setenv("VELTRANI_UI_DIST", c.variable->c_str(), 1);
    else ::unsetenv("VELTRANI_UI_DIST");
    // A fresh capture for each case keeps one case's warnings out of the next one's list.
    logging::ScopedCapture capture;
    EXPECT_EQ(resolve_static_dir(c.resources), c.answer) << c.variable.value_or("(unset)");
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
      if (r.level == logging::Level::Warn) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.variable.value_or("(unset)");
  }
}

TEST(BrowserNotices, OpensOnlyLowerCaseHttpAddresses) {
  rt::Runtime runtime(2, 2);
  auto opener = std::make_shared<RecordingOpener>();
  {
  // The inner scope ends this capture before the second half of the test starts its own.
  rt::UnboundedChannel<std::string> notices;
  logging::ScopedCapture capture;
  for (const char* n : {"https://sign.in/a", "HTTPS://sign.in/b", "mailto:a@b.c", "javascript:alert(1)",
                        "file:///etc/passwd", "http://127.0.0.1:9/c", "Http://x"}) {
    notices.send(n);
  }
  // Closing before the run makes the task drain the seven queued notices and then return; on an
  // open channel block_on would wait for more and never come back.
  notices.close();
  runtime.block_on(open_browser_notices(notices, opener));
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://sign.in/a", "http://127.0.0.1:9/c"}));
  std::vector<std::string> refused;
  for (const auto& r : capture.records()) {
    if (r.message == "refusing to open a non-http(s) browser notice") refused.push_back(r.field("url"));
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"HTTPS://sign.in/b", "mailto:a@b.c", "javascript:alert(1)",
                                               "file:///etc/passwd", "Http://x"}));
  }

  // An opener that fails is logged and the next notice still goes.
  opener->fail = true;
  rt::UnboundedChannel<std::string> more;
  more.send("https://one");
  more.send("https://two");
  more.close();
  logging::ScopedCapture failures;
  runtime.block_on(open_browser_notices(more, opener));
  // Two addresses from the first half plus the two here: the opener records a target before it
  // reports failure, so failed attempts count too.
  EXPECT_EQ(opener->opened().size(), 4u);
  int failed = 0;
  // The comparison yields 0 or 1, so the sum is the number of records with exactly this message.
  for (const auto& r : failures.records()) failed += r.message == "could not open the sign-in URL in a browser";
  EXPECT_EQ(failed, 2);
}

TEST(Shutdown, StopsTheCoreOnceAndThenThereIsNoEndpoint) {
  rt::Runtime runtime(2, 2);
  api::testing::TempDir data;
  webview::StateRegistry registry;
  // With no ServerState registered, both functions have to take the early way out instead of
  // reading a null pointer.
  EXPECT_FALSE(core_endpoint(registry));
  shutdown(registry, runtime);  // nothing registered: nothing to do

  auto config = api::ServerConfig::create(data.path());
  config.openstax = api::testing::offline_textbooks();
  auto started = runtime.block_on(api::serve(std::move(config)));
  ASSERT_TRUE(started);
  // Port and token are copied now because the handle is moved into the state a few lines down.
  const auto port = started->port;
  const std::string token = started->token.expose();
  auto state = std::make_shared<ServerState>();
  state->handle.emplace(std::move(*started));
  // The test keeps its own pointer to the same state, so it can look inside after shutdown has
  // run.
  registry.manage(state);

  auto endpoint = core_endpoint(registry);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->port, port);
  EXPECT_EQ(endpoint->token, token);
  EXPECT_EQ(endpoint->token.size(), 64u);

  shutdown(registry, runtime);
  EXPECT_FALSE(core_endpoint(registry));
  // The state itself stays registered; shutdown only empties it, and that is what makes
  // core_endpoint answer none.
  EXPECT_FALSE(state->handle);
  // The port is closed.
  EXPECT_FALSE(accepts(port));
  // The second call finds the handle gone and must return without waiting or failing.
  shutdown(registry, runtime);
}

TEST(Shutdown, GivesUpOnACoreThatIgnoresItsCancellation) {
  rt::Runtime runtime(2, 2);
  webview::StateRegistry registry;
  auto state = std::make_shared<ServerState>();
  api::ServerHandle stuck;
  stuck.failure = std::make_shared<std::optional<std::string>>();
  // Sleeps for 60 s and is never told of the cancellation, so shutdown can only return through its
  // own time limit.
  auto forever = []() -> rt::Task<void> { co_await rt::sleep_for(std::chrono::seconds(60)); };
  stuck.task = rt::spawn_joinable(runtime.executor(), forever());
  state->handle.emplace(std::move(stuck));
  registry.manage(state);
  auto begun = std::chrono::steady_clock::now();
  shutdown(registry, runtime);
  auto took = std::chrono::steady_clock::now() - begun;
  // The wait is 5 s. The lower bound of 4 s leaves room for timer slack and still shows that
  // shutdown did wait; the upper bound of 30 s allows for a slow machine yet stays well under the
  // 60 s sleep.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(30));
  // The handle was taken out before the wait, so the endpoint is gone even though the core never
  // finished.
  EXPECT_FALSE(core_endpoint(registry));
}

}  // namespace
}  // namespace veltrani::shell::server
