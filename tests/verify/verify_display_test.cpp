// The verification runner in the real engine: demonstration pages and SVG
// drawings run in off-screen windows of the window host, on an X server
// this program starts itself (without Xvfb the tests skip on a developer's
// machine and fail under CI=true). The host's loop owns the main thread;
// the tests run beside it, as the core's jobs do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>

#include "agents/subagents/runner.h"
#include "agents/subagents/testing/scripted_verify.h"
#include "agents/subagents/testing/test_support.h"
#include "agents/subagents/visual.h"
#include "display/display.h"
#include "platform/rt/runtime.h"
#include "platform/webview/app.h"
#include "shell/desktop/config.h"
#include "shell/desktop/dispatch.h"
#include "shell/desktop/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrani::agents::subagents::VerifyError;
using veltrani::agents::subagents::VerifyReport;
using veltrani::shell::HiddenWebviewVerify;
using veltrani::shell::ReportInbox;
using veltrani::shell::ShellPageHost;

using display::in_ci;
using display::on_path;

// A loopback HTTP/1.1 server: "/hang" is never answered, everything else
// gets 404. It writes down the path of every request it reads.
class FakeSite {
 public:
  // Port 0, left by the zeroed address, lets the kernel pick a free port, which getsockname then
  // reads back. The thread starts last, so serve() finds fd_ and port_ already set.
  FakeSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag and the shutdown end serve(), and only after the join are the
  // sockets closed, so the thread never polls a closed descriptor. The join also makes held_ free
  // to read here without a lock.
  ~FakeSite() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  // No trailing slash, so tests append a path directly, as in origin() + "/missing".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because serve() may be appending at the same moment.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // Takes one connection at a time and closes it after the reply, so a slow client delays the next
  // one. A connection that sends nothing is still recorded, with an empty path; an empty paths()
  // therefore means that no connection was accepted at all.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit brings the loop back to look at stop_ even when nobody connects.
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A request head can arrive in several pieces, so reading goes on to the blank line that
      // ends it. Two seconds of silence, an error or a closed connection ends it early with
      // whatever has come.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) != 1) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string path;
      // The path lies between the first two spaces: in "GET /missing HTTP/1.1" they are at 3 and
      // 12, which gives 8 characters from position 4, "/missing". Without a second space the
      // length is huge and substr stops at the end of the text.
      if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(mu_);
        paths_.push_back(path);
      }
      if (path == "/hang") {
        // Left open without an answer, so the page's load stays pending; the destructor closes it.
        held_.push_back(c);
        continue;
      }
      std::string body = "not here";
      // The allow-origin header lets a page of another origin see the status. Without it the fetch
      // would fail as a cross-origin error, and the "-> 404" expected below would not be what the
      // page sees.
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread sets it while serve() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> paths_;
  // Touched by the serving thread alone until it has been joined, so it needs no lock.
  std::vector<int> held_;
};

// What the program shares with every test.
struct World {
  std::string why_not;  // set when there is no display
  // Not owned: points at the App that main() keeps alive while the tests run.
  veltrani::webview::App* app = nullptr;
  std::shared_ptr<ShellPageHost> host;
  std::shared_ptr<ReportInbox> inbox;
  std::unique_ptr<FakeSite> site;  // reachable from verification pages
  std::unique_ptr<FakeSite> core;  // stands where the core listens: never reachable
  // Guards scheme_answers, which the scheme handler appends to while tests read it. The other
  // members are set in main() before the test thread starts.
  std::mutex mu;
  // Grows over the whole program, across tests. The body is left empty for a 200 answer, so only
  // refusals carry text.
  std::vector<std::tuple<std::string, int, std::string>> scheme_answers;  // label, status, body
};
World world;

// The directory is made on the first call and shared afterwards; main() removes it at the end.
// mkdtemp writes the chosen name over the X's, hence the writable string.
fs::path scratch() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "veltrani-verify-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

// The image's size and its pixels as 8-bit RGBA.
struct Image {
  std::uint32_t width = 0, height = 0;
  // Four bytes a pixel, rows packed without padding: the red of pixel i is at 4 * i and its alpha
  // at 4 * i + 3.
  std::vector<unsigned char> rgba;
};

// Uses libpng's simplified reader in its two steps: the first reads the header and gives the size,
// the second fills the buffer. Returns nothing if either step fails.
std::optional<Image> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set between the two steps, this asks libpng to convert whatever the file holds to RGBA, and
  // PNG_IMAGE_SIZE below counts with it. The row stride of 0 in the final read means tightly
  // packed rows.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// The length comes from GLib and not from a terminator, since image bytes contain zeros. The
// buffer is GLib's and is freed with g_free after the copy.
std::string from_base64(const std::string& text) {
  gsize n = 0;
  guchar* raw = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<char*>(raw), n);
  g_free(raw);
  return out;
}

// The IHDR's size, read from the bytes themselves.
std::pair<std::uint32_t, std::uint32_t> ihdr_size(const std::string& png) {
  // An 8-byte signature and a 4-byte chunk length come before the type at offset 12; width and
  // height follow at 16 and 20, so 24 bytes are needed. Anything else gives {0, 0}, which matches
  // no expected size.
  if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  // PNG numbers are big-endian: bytes 00 00 01 40 give 256 + 64 = 320. The cast to uint8_t comes
  // first because a plain char of 0x80 or more may be negative and would spread its sign over the
  // upper bits.
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

// Gives each test a fresh runner on the shared host and inbox. Its windows are numbered from 0
// again, which is why tests can name verify-0, verify-1 and so on, and why a window left over from
// an earlier test would get in the way.
class Verification : public ::testing::Test {
 protected:
  // Without a display the test fails in CI and skips elsewhere. Either way GoogleTest does not run
  // the test body, so the runner that stays null is not used.
  void SetUp() override {
    if (!world.why_not.empty()) {
      if (in_ci()) FAIL() << world.why_not << " (needed in CI)";
      GTEST_SKIP() << world.why_not;
    }
    // The 0 is the number of the first window, and 25 s is how long a run waits for its page's
    // report; the time-out test quotes that figure in its expected message.
    runner = std::make_shared<HiddenWebviewVerify>(world.host, 2000, 0, world.inbox, 25s);
  }

  // Runs `work` on the host's loop and waits for it.
  template <class F>
  auto on_loop(F work) {
    using R = decltype(work());
    // Shared, because a promise can only be moved and the lambda holding it may need to be copied.
    // The work has to return a value: set_value(work()) does not compile for void.
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    // Must be called from a test thread. On the loop's own thread the wait below would block the
    // very loop that has to run the work.
    world.app->post([done, work] { done->set_value(work()); });
    return result.get();
  }

  // Nothing of verify-{n} is left: no window, no page, no registration.
  void expect_gone(const std::string& label) {
    bool window = false;
    // A window may close a little after its run has returned, so the check is repeated for up to
    // 50 * 100 ms = 5 s before it counts as a failure. The window lookup goes through the loop
    // each time.
    for (int i = 0; i < 50; ++i) {
      window = on_loop([&] { return world.app->window(label) != nullptr; });
      if (!window) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(window) << label << " still has a window";
    EXPECT_FALSE(world.host->page_for(label)) << label << " still has a page";
    EXPECT_FALSE(world.inbox->deliver(label, {})) << label << " is still registered";
  }

  // Declared before runner, so it is destroyed after it.
  veltrani::rt::Runtime rt{2, 1};
  std::shared_ptr<HiddenWebviewVerify> runner;
};

struct DemoCase {
  std::string name;
  std::string html;
  // No value means that no probe is run; an empty string is a probe too, and is expected to yield
  // "undefined".
  std::optional<std::string> probe;
  std::vector<std::string> console, page, failed;  // each entry begins the reported one
  std::optional<std::string> value;
};

// Starts the cases together on one runner, so they also show that reports do not mix between
// windows. Which case gets which number is left open, and the final check therefore goes over the
// whole range instead of matching cases to labels.
TEST_F(Verification, DemonstrationPagesReportWhatHappenedInThem) {
  const std::string site = world.site->origin();
  const std::string core = world.core->origin();
  // Some expectations are only beginnings, because the rest is the engine's wording, as with the
  // cyclic probe's error. In the closed network case, core.substr(core.rfind(':') + 1) is the port
  // alone, so the same listener is tried under three names. The popup and the navigation add no
  // entry to the lists; the probe's value shows that the page is still at its own address.
  std::vector<DemoCase> cases = {
      {"clean", "<!doctype html><title>Hello demo</title><p>ok</p>", "document.title", {}, {}, {}, "Hello demo"},
      {"errors",
       "<!doctype html><script>console.error('first', {a: 1}); console.error('second');</script>"
       "<script>throw new Error('boom')</script>"
       "<script>Promise.reject(new Error('nope'));</script>"
       "<script>fetch('" + site + "/missing').catch(() => {});</script>",
       std::nullopt,
       {"first {\"a\":1}", "second"},
       {"Error: boom", "unhandled rejection: nope"},
       {site + "/missing -> 404"},
       std::nullopt},
      {"empty probe", "<!doctype html><p>ok</p>", "", {}, {}, {}, "undefined"},
      {"throwing probe", "<!doctype html><script>console.error('before')</script>",
       "(() => { throw new Error('probe broke') })()", {"before"}, {"probe error: probe broke"}, {}, std::nullopt},
      {"object probe", "<!doctype html><script>window.box = {n: [1, 2]}</script>", "window.box", {}, {}, {},
       "{\"n\":[1,2]}"},
      {"cyclic probe", "<!doctype html><script>window.loop = {}; loop.self = loop;</script>", "window.loop", {}, {"probe error: "},
       {}, std::nullopt},
      {"closed network",
       "<!doctype html><script>"
       "fetch('" + core + "/api/secret').catch(() => {});"
       "fetch('http://192.168.1.1/admin').catch(() => {});"
       "fetch('http://[::1]:" + core.substr(core.rfind(':') + 1) + "/v6').catch(() => {});"
       "fetch('http://localhost:" + core.substr(core.rfind(':') + 1) + "/named').catch(() => {});"
       "window.open('https://example.invalid/popup');"
       "setTimeout(() => { location.href = '" + core + "/navigated'; }, 50);"
       "</script>",
       "location.href",
       {},
       {},
       {core + "/api/secret -> ", "http://192.168.1.1/admin -> ", "http://[::1]:",
        "http://localhost:" + core.substr(core.rfind(':') + 1) + "/named -> "},
       "velverify://localhost/"},
  };
  std::vector<std::future<std::expected<VerifyReport, VerifyError>>> runs;
  for (const auto& c : cases) {
    // block_on holds its thread until the run ends, so each case needs a thread of its own. The
    // case is copied into the lambda.
    runs.push_back(std::async(std::launch::async, [this, c] { return rt.block_on(runner->run_demo(c.html, c.probe)); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = runs[i].get();
    // Leaving the test here is still orderly: a future from std::async waits in its destructor, so
    // the remaining runs end before the fixture goes.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    veltrani::agents::subagents::testing::expect_entries(got->console_errors, c.console, c.name + " console");
    veltrani::agents::subagents::testing::expect_entries(got->page_errors, c.page, c.name + " page");
    veltrani::agents::subagents::testing::expect_entries(got->failed_requests, c.failed, c.name + " requests");
    EXPECT_EQ(got->probe_value, c.value) << c.name;
  }
  // Refused before any connection: the core's port saw nothing.
  EXPECT_TRUE(world.core->paths().empty()) << world.core->paths().front();
  // Seven cases on a fresh runner used verify-0 to verify-6.
  for (std::size_t n = 0; n < cases.size(); ++n) expect_gone("verify-" + std::to_string(n));
}

// The page logs 1000 messages of 10000 characters, numbered from 0. The earliest 100 are kept, so
// the last one kept is number 99 and begins with "99x".
TEST_F(Verification, FloodsOfConsoleErrorsAreCutTo100Of2000Characters) {
  auto got = rt.block_on(runner->run_demo(
      "<!doctype html><script>for (let i = 0; i < 1000; i++) console.error(String(i).padEnd(10000, 'x'));</script>",
      std::nullopt));
  ASSERT_TRUE(got) << got.error().text();
  // Has to stop the test on failure, since front() and back() below need a list that is not empty.
  ASSERT_EQ(got->console_errors.size(), 100u);
  EXPECT_EQ(got->console_errors.front().size(), 2000u);
  EXPECT_TRUE(got->console_errors.back().starts_with("99x"));
}

// Runs both pages at once so that their long waits overlap. The first page's image is never
// answered, so its load event does not come; the second page's endless script leaves it no chance
// to report, and only the runner's own limit ends that run.
TEST_F(Verification, APageWhoseLoadNeverEndsStillReportsAndOneThatNeverYieldsTimesOut) {
  const std::string site = world.site->origin();
  // A longer wait than the program's, so that a slow machine cannot turn
  // the 12 s report into a time-out; the report itself shows the fallback.
  HiddenWebviewVerify patient(world.host, 2000, 100, world.inbox, 90s);
  auto started = std::chrono::steady_clock::now();
  // The locals captured by reference outlive the run: if an assertion leaves the test early, this
  // future's destructor waits before patient is destroyed.
  auto hung = std::async(std::launch::async, [&] {
    return rt.block_on(patient.run_demo("<!doctype html><img src=\"" + site + "/hang\"><p>waiting</p>",
                                        std::string("document.readyState")));
  });
  auto blocked = std::async(std::launch::async, [&] {
    return rt.block_on(runner->run_demo("<!doctype html><script>for (;;) {}</script>", std::nullopt));
  });
  auto late = hung.get();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(late) << late.error().text();
  // "interactive" means that the document was parsed but its image was still pending, so the
  // report did not wait for the load to complete.
  EXPECT_EQ(late->probe_value, "interactive");
  // A second below the 12 s fallback, for slack. A report that came sooner would not have come
  // from the fallback.
  EXPECT_GE(took, 11s);

  auto never = blocked.get();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, VerifyError::Kind::RunFailed);
  // The 25 s is the limit given to the runner in SetUp; the two must change together.
  EXPECT_EQ(never.error().message, "the verification page did not report within 25 s");
  expect_gone("verify-100");
  expect_gone("verify-0");
}

struct DrawingCase {
  std::string name;
  std::string svg;
  // The size expected of the PNG, which can differ from the one the drawing states.
  std::uint32_t width, height;
};

TEST_F(Verification, DrawingsBecomePngsOfTheirSize) {
  // The size comes from width and height, else from the viewBox, else it is 800 by 600. A side
  // over 4096 is cut on its own: 10000 by 500 becomes 4096 by 500, not a proportional 4096 by 205.
  // The last drawing carries text that would end or swallow a script block if it were pasted into
  // a page unescaped.
  std::vector<DrawingCase> cases = {
      {"width and height",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200"><rect width="320" height="200" fill="#3060c0"/></svg>)",
       320, 200},
      {"viewBox only",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 640 480"><rect width="640" height="480" fill="red"/></svg>)",
       640, 480},
      {"neither", R"(<svg xmlns="http://www.w3.org/2000/svg"><circle cx="50" cy="50" r="40"/></svg>)", 800, 600},
      {"very wide",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="500"><rect width="10000" height="500" fill="green"/></svg>)",
       4096, 500},
      {"script text and comment opener",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="90"><!-- </script><script>x --><text x="5" y="40">&lt;/script&gt; &lt;!--</text><script>document.title = 'ran'</script></svg>)",
       120, 90},
  };
  std::vector<std::future<std::expected<veltrani::agents::subagents::RenderedPng, VerifyError>>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [this, c] { return rt.block_on(runner->screenshot_svg(c.svg)); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = runs[i].get();
    ASSERT_TRUE(got) << cases[i].name << ": " << got.error().text();
    EXPECT_EQ(got->media_type, "image/png");
    std::string png = from_base64(got->base64);
    // The header is read by hand first, then the whole image is decoded: a right header alone
    // would not show that the pixel data is complete.
    EXPECT_EQ(ihdr_size(png), std::make_pair(cases[i].width, cases[i].height)) << cases[i].name;
    auto image = decode_png(png);
    ASSERT_TRUE(image) << cases[i].name;
    EXPECT_EQ(image->width, cases[i].width) << cases[i].name;
  }
  auto broken = rt.block_on(runner->screenshot_svg("this is not XML <svg"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, VerifyError::Kind::RunFailed);
  EXPECT_EQ(broken.error().message, "SVG rasterization failed: the SVG failed to decode as an image");
  // The five drawings took verify-0 to verify-4, so the broken one ran in verify-5. A run that
  // fails has to clean up after itself as well.
  expect_gone("verify-" + std::to_string(cases.size()));
}

// Mean difference per channel (0-255) between our PNG and ImageMagick's
// rendering of the same drawing; a blank or garbled canvas is far above it.
constexpr double kMeanDifferenceBound = 2.0;

// Draws the same shapes with two renderers and compares the average colour difference, which
// tolerates small deviations along the circle's edge but not a missing or misplaced shape.
TEST_F(Verification, APngMatchesImageMagicksRenderingOfTheSameDrawing) {
  auto convert = on_path("convert");
  if (!convert) {
    if (in_ci()) FAIL() << "ImageMagick's convert is not installed (needed in CI)";
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  }
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="160">)"
      R"(<rect width="240" height="160" fill="#f0e0c0"/><rect x="20" y="20" width="100" height="120" fill="#2050a0"/>)"
      R"(<circle cx="180" cy="80" r="50" fill="#c03020"/></svg>)";
  auto got = rt.block_on(runner->screenshot_svg(svg));
  ASSERT_TRUE(got) << got.error().text();
  auto ours = decode_png(from_base64(got->base64));
  ASSERT_TRUE(ours);

  fs::path in = scratch() / "drawing.svg", out = scratch() / "drawing.png";
  std::ofstream(in) << svg;
  // The "!" forces exactly 240 by 160 whatever the aspect ratio, and "png32:" writes RGBA. The
  // drawing's first rectangle covers the whole canvas, so the white background should not show.
  std::string command = *convert + " -background white " + in.string() + " -flatten -resize 240x160! png32:" + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  auto theirs = decode_png(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(theirs);
  // Both sizes must match before the loop, which indexes their pixels by the length of ours.
  ASSERT_EQ(ours->width, theirs->width);
  ASSERT_EQ(ours->height, theirs->height);
  // sum measures our image against theirs; blank measures what an all-white image would have
  // scored against theirs.
  double sum = 0, blank = 0;
  for (std::size_t i = 0; i < ours->rgba.size(); ++i) {
    // Skips alpha, every fourth byte, so that only colour is averaged.
    if (i % 4 == 3) continue;
    sum += std::abs(int(ours->rgba[i]) - int(theirs->rgba[i]));
    // A background pixel of f0e0c0 is 15, 31 and 63 away from white, a mean of about 36, well over
    // the 20 required below.
    blank += std::abs(255 - int(theirs->rgba[i]));
  }
  // Three of every four bytes were counted: 240 * 160 * 4 = 153600 bytes, so 115200 samples.
  double samples = double(ours->rgba.size()) * 3 / 4;
  RecordProperty("mean_difference", std::to_string(sum / samples));
  std::printf("mean difference from ImageMagick: %.3f (bound %.1f)\n", sum / samples, kMeanDifferenceBound);
  EXPECT_LT(sum / samples, kMeanDifferenceBound);
  // The bound means something: a white canvas would miss it by far.
  EXPECT_GT(blank / samples, 10 * kMeanDifferenceBound);
}

TEST_F(Verification, TwoRunsTogetherEachGetTheirOwnWindowAndReport) {
  // Answers from earlier tests stay in the list, so only those from this index on belong to the
  // two runs.
  std::size_t before = 0;
  {
    std::lock_guard lock(world.mu);
    before = world.scheme_answers.size();
  }
  auto a = std::async(std::launch::async, [&] {
    return rt.block_on(runner->run_demo("<!doctype html><title>first</title>", std::string("document.title")));
  });
  auto b = std::async(std::launch::async, [&] {
    return rt.block_on(runner->run_demo("<!doctype html><title>second</title>", std::string("document.title")));
  });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->probe_value, "first");
  EXPECT_EQ(rb->probe_value, "second");
  // Held to the end of the test, and the scheme handler waits for it meanwhile; nothing below may
  // therefore wait for the loop.
  std::lock_guard lock(world.mu);
  std::vector<std::string> labels;
  for (std::size_t i = before; i < world.scheme_answers.size(); ++i) {
    const auto& [label, status, body] = world.scheme_answers[i];
    // The main window asks for its page at a time of its own, so its refusal can fall among these
    // answers.
    if (label == "main") continue;
    EXPECT_EQ(status, 200) << label;
    labels.push_back(label);
  }
  // Either run may ask first, so the labels are sorted. The exact comparison also shows that each
  // window asked just once.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"verify-0", "verify-1"}));
}

// main() opens the main window at the verification address on purpose. It has no page registered
// under its label, so the host must answer 404.
TEST_F(Verification, TheMainWindowGetsNoVerificationPage) {
  bool seen = false;
  // The request may not have arrived yet, so this waits up to 100 * 100 ms = 10 s. The inner block
  // releases the lock before the sleep, or the handler could not add the answer that is awaited.
  for (int i = 0; i < 100 && !seen; ++i) {
    {
      std::lock_guard lock(world.mu);
      for (const auto& [label, status, body] : world.scheme_answers) {
        if (label != "main") continue;
        seen = true;
        EXPECT_EQ(status, 404);
        EXPECT_EQ(body, "no verification page for this webview");
      }
    }
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "the main window never asked";
}

TEST_F(Verification, KeepsTheRunnerContractAndReachesTheFigurePath) {
  veltrani::agents::subagents::testing::expect_verify_contract(*runner, rt);

  // Before the host is attached every run is unavailable at once.
  auto unattached = std::make_shared<ShellPageHost>();
  HiddenWebviewVerify early(unattached, 2000, 0, world.inbox, 25s);
  veltrani::agents::subagents::testing::expect_unready_contract(early, rt);
  auto unready = rt.block_on(early.run_demo("<p>x</p>", std::nullopt));
  EXPECT_EQ(unready.error().message,
            "the hidden-webview host is not ready: " + std::string(ShellPageHost::kNotStarted));

  // A figure with no native renderer is drawn by this runner.
  auto figure = rt.block_on(veltrani::agents::subagents::visual::render_current(
      std::make_shared<veltrani::agents::subagents::UnavailableSvgRenderer>(), runner,
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48"><rect width="64" height="48"/></svg>)"));
  ASSERT_TRUE(figure) << figure.error();
  EXPECT_EQ(ihdr_size(from_base64(figure->base64)), std::make_pair(64u, 48u));
}

// A figure job of the desktop program, whose core has no native renderer:
// the hidden runner draws its figure, and the model is shown that PNG.
class FigureJobInTheDesktop : public veltrani::agents::subagents::testing::JobsFixture {
 protected:
  // Only decides whether the test runs; the runner is made in the test itself, where it goes into
  // the job's dependencies.
  void SetUp() override {
    if (!world.why_not.empty()) {
      if (in_ci()) FAIL() << world.why_not << " (needed in CI)";
      GTEST_SKIP() << world.why_not;
    }
  }
};

TEST_F(FigureJobInTheDesktop, ItsDrawingIsRasterisedByTheHiddenRunnerAndShownToTheModel) {
  namespace sub = veltrani::agents::subagents;
  using veltrani::core::Json;
  auto s = sub::testing::with_cheap_model();
  // Gives the vision slot the same model as the cheap one, so that the job has a model to show its
  // image to.
  s.vision_slot = s.cheap_slot;
  settings->set(s);
  // This and the renderer below are set before deps() is called for the SubagentRunner.
  deps_value.verify = std::make_shared<HiddenWebviewVerify>(world.host, 2000, 0, world.inbox, 25s);
  deps_value.svg = std::make_shared<sub::UnavailableSvgRenderer>();
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48"><rect width="64" height="48" fill="blue"/></svg>)";
  veltrani::engine::ToolCall write{"w1", "write_svg", Json{{"svg", svg}}};
  veltrani::engine::ToolCall render{"r1", "render_svg", Json::object()};
  // The model's three turns are scripted before the job starts: write the drawing, render it, then
  // finish in plain text. Each turn answers one request, hence the three requests checked below.
  engine->enqueue(sub::testing::turn_of(sub::testing::reply("", {write})));
  engine->enqueue(sub::testing::turn_of(sub::testing::reply("Let me look.", {render})));
  engine->enqueue(sub::testing::turn_of(sub::testing::reply("A blue rectangle.")));
  auto jobs = std::make_shared<sub::SubagentRunner>(deps(), rt.executor());
  auto id = jobs->dispatch("visual", "chat_1", "call_1", Json{{"brief", "A blue rectangle."}});
  ASSERT_TRUE(id);
  // Each drawing costs a web view: more time than the fixture's own wait.
  sub::testing::eventually([&] {
    // A record that cannot be found yet counts as not finished, so the wait goes on.
    auto r = record(*id);
    return r && r->status != veltrani::store::JobStatus::Running;
  }, 120s);
  auto r = closed(*id);
  ASSERT_EQ(r.status, veltrani::store::JobStatus::Done) << (r.result ? r.result->dump() : "");
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Points into requests, a local copy that lives to the end of the test.
  const veltrani::engine::ImagePart* seen = nullptr;
  // The third request is the first one made after render_svg has run, so its last message is where
  // the image should be.
  for (const auto& part : requests[2].messages.back().content) {
    if (const auto* i = std::get_if<veltrani::engine::ImagePart>(&part)) seen = i;
  }
  ASSERT_TRUE(seen) << "the model was shown no image";
  EXPECT_EQ(seen->media_type, "image/png");
  auto image = decode_png(from_base64(seen->data));
  ASSERT_TRUE(image);
  EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(64u, 48u));
  // Blue, not a blank canvas.
  EXPECT_EQ(image->rgba[2], 255);
  // Together with the line above this tells blue from white: the first pixel's bytes are red,
  // green, blue, alpha, and white would have 255 in red too.
  EXPECT_EQ(image->rgba[0], 0);
}

}  // namespace

// Sets up the display, the window host and the two sites, then runs the tests on a second thread
// while the host's loop keeps this one. The environment is set before the App is created, because
// the graphics and web libraries read it as they start.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it is done before an X server is started.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  display::Xvfb x;
  if (x.name.empty()) {
    // The tests still run, so that each one reports the reason as a skip, or as a failure in CI.
    world.why_not = x.why_not;
    return RUN_ALL_TESTS();
  }
  ::setenv("DISPLAY", x.name.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_CACHE_HOME", (scratch() / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch() / "data").c_str(), 1);
  // WebKit's sandbox needs user namespaces a container may lack, and Xvfb
  // has no GPU: both switched off for the tests only.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  // Stays 1 if the tests are never started, so a host that fails to come up cannot pass for
  // success.
  int result = 1;
  {
    auto created = veltrani::webview::App::create("io.veltrani.verifytest");
    if (!created) {
      world.why_not = "no window host: " + created.error().text;
      result = RUN_ALL_TESTS();
    } else {
      auto& app = **created;
      world.app = &app;
      world.host = std::make_shared<ShellPageHost>();
      world.inbox = std::make_shared<ReportInbox>();
      // Both must be listening before the tests start, and the first one's origin is needed for
      // the exemption below.
      world.site = std::make_unique<FakeSite>();
      world.core = std::make_unique<FakeSite>();
      // The same inbox the runners wait on. Commands are dispatched with app.state(), so this is
      // how a page's report can reach its run.
      app.state().manage(world.inbox);
      // Answers by window label alone and ignores the address. Each answer is noted before it is
      // returned, so a test that has a page's report will also find that page's answer in the
      // list.
      app.register_scheme("velverify", [](const std::string& label, const std::string&) {
        auto answer = world.host->protocol_response(label);
        std::lock_guard lock(world.mu);
        world.scheme_answers.emplace_back(label, answer.status, answer.status == 200 ? "" : answer.body);
        return answer;
      });
      app.exempt_from_isolation(world.site->origin());
      app.permissions().set_known(veltrani::shell::config::known_commands());
      auto grants = veltrani::shell::config::grants_of(veltrani::shell::config::verify_capability());
      for (auto& g : *grants) app.permissions().add(std::move(g));
      app.set_command_handler([&app](veltrani::webview::Call call) {
        auto opener = app.opener();
        return veltrani::shell::dispatch(call, app.state(), *opener);
      });
      // Declared outside the callback so that it can be joined once the loop has ended.
      std::thread tests;
      // The callback has to return before the loop can serve anything, so the tests, which wait
      // for the loop, get a thread of their own. The host is attached first, since runs on an
      // unattached host are refused.
      auto ran = app.run([&]() -> std::expected<void, veltrani::webview::Error> {
        world.host->attach(app);
        veltrani::webview::WindowOptions main;
        main.label = "main";
        main.title = "Veltrani";
        main.url = std::string(ShellPageHost::kPageAddress);
        auto made = app.create_window(std::move(main));
        // Returning here leaves the test thread unstarted and result at 1.
        if (!made) return std::unexpected(made.error());
        tests = std::thread([&] {
          result = RUN_ALL_TESTS();
          // Ends the loop, so that run() returns on the main thread.
          app.exit(0);
        });
        return {};
      });
      // Not joinable if the main window could not be made. The join also ensures that result is
      // final before it is used.
      if (tests.joinable()) tests.join();
      if (!ran) std::fprintf(stderr, "the window host failed: %s\n", ran.error().text.c_str());
      // _exit runs no destructors, so the sites, the X server and the scratch directory are dealt
      // with by hand from here on.
      world.site.reset();
      world.core.reset();
      // The host's teardown could only race what its web processes still
      // run: the process ends here.
      x.stop();
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
      // _exit does not flush stdio either; without this, buffered test output could be lost.
      std::fflush(nullptr);
      ::_exit(result);
    }
  }
  // Reached only when the window host could not be created; the other path ends in _exit.
  return result;
}
