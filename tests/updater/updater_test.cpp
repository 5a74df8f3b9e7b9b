/*
 * Exercises the desktop program's self-update from the version helpers up to a package swapped
 * into an installation tree. The pure functions come first, each driven by a table of inputs. The
 * rest runs the check, download and install commands on a real runtime against a scripted core
 * over HTTP and a release host over HTTPS, with packages signed by minisign. The commands hand
 * work on through one shared slot: a check leaves a candidate there, a download stages that
 * candidate's verified bytes, and an install takes the staged package only while it matches the
 * candidate. Tests therefore call them in that order, and look into the slot under its own lock.
 */
#include "shell/desktop/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "fakes/release_host.h"
#include "fakes/scripted_server.h"
#include "platform/http/client.h"
#include "platform/rt/runtime.h"
#include "platform/updater/testing/signing.h"
#include "shell/desktop/server.h"

namespace veltrani::shell::updater {
namespace {

namespace fs = std::filesystem;
namespace ut = veltrani::updater::testing;
using namespace std::chrono_literals;

// Text that doesn't parse makes value() throw, so a mistyped literal ends the test instead of
// comparing as some empty value.
Json json(std::string_view text) { return core::parse_json(text).value(); }

TEST(SameVersion, FollowsTheEdgeCaseTable) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"v1.2.0", "1.2.0", true},
      {"vv1.2.0", "1.2.0", true},
      {" 1.2.0\n", "1.2.0", true},
      {"V1.2.0", "1.2.0", false},  // only a lower-case v is dropped
      {"1.2.0+build.7", "1.2.0", false},
      {"1.2.0+build.7", "v1.2.0+build.7", true},
      {"1.2.0-beta.1", "1.2.0-beta.1", true},
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2", "1.2", true},  // unparsable: text equality
      {"1.2", "1.2.0", false},
      {"01.2.0", "1.2.0", false},
      {"01.2.0", "01.2.0", true},
      {"1.2.0-", "1.2.0", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    // Each pair is tried both ways round, so the table needs only one order and a lopsided
    // comparison still fails.
    EXPECT_EQ(same_version(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_version(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The client's own version replaces whatever `current` the server sent, and availability is worked
// out again from `latest` alone. A key that was present keeps its place and a missing one is added
// at the end. An answer that isn't an object becomes a fresh object with just the two keys.
TEST(RebaseCheckOnClient, RewritesCurrentAndAvailabilityForTheClient) {
  struct Case {
    std::string check;
    std::string out;
  };
  // Against 1.0.1, the pre-release 1.0.1-rc.1 is older and so gives false, while 1.0.1+build.2
  // counts as newer. A `latest` that isn't a strict version, such as " 1.0.2", "1.1" or the number
  // 2, is kept in the answer but gives false.
  const Case cases[] = {
      {R"({"current":"2.0.0","latest":"1.0.1","updateAvailable":true,"notes":"n"})",
       R"({"current":"1.0.1","latest":"1.0.1","updateAvailable":false,"notes":"n"})"},
      {R"({"latest":"1.0.2-beta.1"})", R"({"latest":"1.0.2-beta.1","current":"1.0.1","updateAvailable":true})"},
      {R"({"latest":"v1.0.2"})", R"({"latest":"v1.0.2","current":"1.0.1","updateAvailable":true})"},
      {R"({"latest":"1.0.1+build.2"})", R"({"latest":"1.0.1+build.2","current":"1.0.1","updateAvailable":true})"},
      {R"({"latest":"1.0.1-rc.1"})", R"({"latest":"1.0.1-rc.1","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":" 1.0.2"})", R"({"latest":" 1.0.2","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":"1.1"})", R"({"latest":"1.1","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":2})", R"({"latest":2,"current":"1.0.1","updateAvailable":false})"},
      {R"({"updateAvailable":"true"})", R"({"updateAvailable":false,"current":"1.0.1"})"},
      {"null", R"({"current":"1.0.1","updateAvailable":false})"},
      {"[1]", R"({"current":"1.0.1","updateAvailable":false})"},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(core::dump_compact(rebase_check_on_client(json(c.check), "1.0.1")).value(), c.out) << c.check;
  }
  // The client's text is written as given.
  EXPECT_EQ(rebase_check_on_client(json(R"({"latest":"1.0.2"})"), "v1.0.1")["current"], "v1.0.1");
}

// The test settings that point the program at a loopback release host:
// taken only for an https address on a loopback IP, and the key and trust
// anchors only together with such a feed.
TEST(TestFeed, OnlyALoopbackHttpsFeedCarriesTheTestKeyAndTrust) {
  struct Case {
    std::optional<std::string> feed, pubkey, trust;
    bool taken;
  };
  const std::string key = "dW50cnVzdGVkIGNvbW1lbnQ=";
  const Case cases[] = {
      {"https://127.0.0.1:41234/latest.json", key, "/tmp/host.pem", true},
      {"HTTPS://127.0.0.1:41234/latest.json", std::nullopt, std::nullopt, true},
      {"https://[::1]:8443/latest.json", key, std::nullopt, true},
      {"https://127.3.4.5/latest.json", std::nullopt, "/tmp/host.pem", true},
      {"http://127.0.0.1:41234/latest.json", key, "/tmp/host.pem", false},
      {"https://localhost:41234/latest.json", key, "/tmp/host.pem", false},
      {"https://updates.veltrani.app/releases/latest.json", key, "/tmp/host.pem", false},
      {"https://10.0.0.7/latest.json", key, std::nullopt, false},
      {"https://127.0.0.1.example.org/latest.json", key, std::nullopt, false},
      {"https://127.1:41234/latest.json", key, std::nullopt, false},
      {"https://[::ffff:127.0.0.1]/latest.json", key, std::nullopt, false},
      {"https://user:pw@127.0.0.1:41234/latest.json", key, std::nullopt, false},
      {"https://127.0.0.1:41234/latest.json?x=1", key, std::nullopt, false},
      {"httpsx://127.0.0.1:41234/", key, std::nullopt, false},
      {"https:", key, std::nullopt, false},
      {"", key, "/tmp/host.pem", false},
      {std::nullopt, key, "/tmp/host.pem", false},
  };
  for (const auto& c : cases) {
    // All three names are present even when unset, and at() throws for another name, so a reader
    // that asked for a further variable would fail here.
    const std::map<std::string, std::optional<std::string>> env = {
        {"VELTRANI_UPDATE_FEED", c.feed}, {"VELTRANI_UPDATE_PUBKEY", c.pubkey}, {"VELTRANI_UPDATE_TRUST_PEM", c.trust}};
    auto read = read_test_feed([&env](const char* name) { return env.at(name); });
    const std::string feed = c.feed.value_or("(unset)");
    // A wrong verdict ends the test, so *c.feed below is read only for rows meant to be taken, and
    // those all have a feed.
    ASSERT_EQ(read.has_value(), c.taken) << feed;
    if (read) {
      EXPECT_EQ(read->feed, *c.feed);
      // An unset key or trust file comes back as empty text, not as a missing value.
      EXPECT_EQ(read->pubkey, c.pubkey.value_or(""));
      EXPECT_EQ(read->trust_pem, c.trust.value_or(""));
    }
  }
}

// The percent is rounded down and capped: 199 of 200 is 99.5 and gives 99, and 500 of 200 is 250
// and gives 100. With no total, or a total of 0, there is nothing to divide by and the percent is
// null.
TEST(Progress, PayloadsSaturateAndCap) {
  auto text = [](std::uint64_t d, std::optional<std::uint64_t> t) {
    return core::dump_compact(progress_payload(d, t)).value();
  };
  EXPECT_EQ(text(0, 200), R"({"downloaded":0,"total":200,"percent":0})");
  EXPECT_EQ(text(199, 200), R"({"downloaded":199,"total":200,"percent":99})");
  EXPECT_EQ(text(500, 200), R"({"downloaded":500,"total":200,"percent":100})");
  EXPECT_EQ(text(5, std::nullopt), R"({"downloaded":5,"total":null,"percent":null})");
  EXPECT_EQ(text(5, 0), R"({"downloaded":5,"total":0,"percent":null})");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Times 100 the count would overflow, so it stops at the maximum, and the maximum divided by
  // itself is 1.
  EXPECT_EQ(progress_payload(max, max)["percent"], 1u);  // the product saturates
  // Here too the product stops at the maximum; divided by 1 it is still huge, and the cap brings
  // it to 100.
  EXPECT_EQ(progress_payload(max / 2, 1)["percent"], 100u);
}

// The payloads a download of these chunks sends.
std::vector<std::string> events_for(const std::vector<std::uint64_t>& chunks, std::optional<std::uint64_t> total) {
  // The throttle keeps the running sum and what it last reported, so each simulated download needs
  // a new one.
  ProgressThrottle throttle;
  std::vector<std::string> out;
  for (auto n : chunks) {
    if (auto payload = throttle.on_chunk(n, total)) out.push_back(core::dump_compact(*payload).value());
  }
  return out;
}

// Of 1000 bytes the sums are 1, 2, 102, 152, 1052 and 2052, which give 0, 0, 10, 15, 100 and 100
// percent. The second and the last chunk repeat a percent and so send nothing, which leaves four
// events.
TEST(Progress, OneEventPerNewPercentOrPerBlock) {
  // With a total: the first chunk always, then each new percent, capped.
  EXPECT_EQ(events_for({1, 1, 100, 50, 900, 1000}, 1000),
            (std::vector<std::string>{R"({"downloaded":1,"total":1000,"percent":0})",
                                      R"({"downloaded":102,"total":1000,"percent":10})",
                                      R"({"downloaded":152,"total":1000,"percent":15})",
                                      R"({"downloaded":1052,"total":1000,"percent":100})"}));
  // Without a total, or a total of 0: one per 512 KiB block reached.
  const std::uint64_t k = kProgressBlock;
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    // The sums are k-1, k, k+10, 2k+10 and 5k+10. The first is still short of a block and the
    // third stays in block one, so both are silent. The last passes several blocks at once and
    // still sends a single event.
    auto events = events_for({k - 1, 1, 10, k, 3 * k}, total);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json(events[0])["downloaded"], k);
    EXPECT_EQ(json(events[1])["downloaded"], 2 * k + 10);
    EXPECT_EQ(json(events[2])["downloaded"], 5 * k + 10);
  }
  // Without a total the first chunk has no event of its own, so 2000 bytes, which stay below one
  // block, send none.
  EXPECT_TRUE(events_for({1000, 1000}, std::nullopt).empty());
}

// The commands against a loopback core (plain HTTP, as the in-process core
// and a private server speak) and a loopback HTTPS release host.
class Commands : public ::testing::Test {
 protected:
  // Both early ends return before anything is built, and GoogleTest then leaves out the test body.
  // That matters because `app` would still be null there.
  void SetUp() override {
    if (!ut::tools_present()) {
      // In CI a missing tool has to fail, or every test of this fixture would be skipped there and
      // the run would still pass.
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "minisign and tar are needed";
      GTEST_SKIP() << "minisign or tar missing";
    }
    key = ut::make_key(dir.path(), "release");
    root = dir.path() / "opt" / "veltrani";
    ut::write_file(root / ".veltrani-install", "");
    ut::write_file(root / "bin" / "veltrani", "old program", 0755);
    // The updater gets this path as its trust file, which lets it accept the certificate of the
    // loopback host.
    cert = host.write_certificate(dir.path());
    // UpdaterApp holds only the registry, so this is how the commands find the slot that the tests
    // inspect. ServerState is left out on purpose: a test that wants an install to go through must
    // register one first.
    state.manage(slot);
    // Replies are looked up by the exact target, and a target with no entry gets a 404. The lock
    // lets a test swap a reply while a command is running on another thread.
    core.set_responder([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
      std::lock_guard lock(mutex);
      auto it = core_replies.find(r.target);
      if (it == core_replies.end()) return fakes::error_reply(404, R"({"error":"no such route"})");
      return it->second;
    });
    // One idle chat is the default, so an install isn't stopped by a busy turn unless a test asks
    // for it.
    answer_chats(R"({"chats":[{"id":"a","busy":false}]})");

    // The callbacks below capture the fixture and read its fields when they are called. A test can
    // therefore change `remote`, `endpoint_present` or `core_base` after SetUp, and the next
    // command sees the new value.
    auto made = std::make_shared<UpdaterApp>();
    made->state = &state;
    made->endpoint = [this]() -> std::optional<remote::ApiEndpoint> {
      if (!endpoint_present) return std::nullopt;
      return remote::ApiEndpoint{core_base, "the-token", remote};
    };
    made->remote_mode = [this] { return remote; };
    // With requireSignedVersion the version named in the signature has to agree with the feed's,
    // which is what the "other version" download case depends on.
    made->plugin_settings = json(R"({"updater":{"endpoints":[")" + host.url("/releases/latest.json") +
                                 R"("],"pubkey":")" + key.pubkey_setting + R"(","requireSignedVersion":true}})");
    // The app is captured as a raw pointer because a shared one, stored inside the very object it
    // owns, would keep that object alive for good. Settings are read at each build, so a test's
    // edit of plugin_settings counts from the next command.
    made->build_updater = [this, made_raw = made.get()] {
      return build_from_settings(made_raw->plugin_settings, Installation{root, "bin/veltrani"}, cert.string());
    };
    made->emit_main = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), std::move(payload));
    };
    // Only the path is recorded, so the test process lives on; an empty `restarted` means no
    // restart was asked for.
    made->restart = [this](fs::path program) {
      std::lock_guard lock(mutex);
      restarted = std::move(program);
    };
    app = made;
  }

  // error_reply serves for good answers as well, since it takes the status and body it is given;
  // the default 200 makes this an ordinary reply.
  void answer_check(std::string body, int status = 200) {
    std::lock_guard lock(mutex);
    core_replies["/api/updates/check"] = fakes::error_reply(status, std::move(body));
  }
  void answer_chats(std::string body) {
    std::lock_guard lock(mutex);
    core_replies["/api/chats"] = fakes::error_reply(200, std::move(body));
  }
  // The core reports `latest` as newer than the running program.
  void core_offers(std::string_view latest) {
    answer_check(R"({"current":"1.0.1","latest":")" + std::string(latest) +
                 R"(","updateAvailable":true,"downloadUrl":"https://example.invalid/d","notes":"n",)"
                 R"("checkedAt":"2026-12-17T10:00:00Z","releaseDate":"2026-12-01"})");
  }
  // The release host publishes `package` as `version`, signed for
  // `signed_version` by `signer` (the release key by default).
  void publish(std::string_view version, const std::string& package, std::string signed_version = "",
               const ut::TestKey* signer = nullptr) {
    // Empty means signed for the published version. Passing another one gives a genuine signature
    // that names the wrong version.
    if (signed_version.empty()) signed_version = std::string(version);
    auto signature = ut::sign(signer ? *signer : key, dir.path(), package, "version:" + signed_version);
    // The package address is the same for each version, so publishing again replaces both the feed
    // and the earlier package.
    host.put("/releases/latest.json",
             fakes::feed_file(R"({"version":")" + std::string(version) + R"(","notes":"n","pub_date":"2026-12-01",)" +
                              R"("platforms":{"linux-x86_64":{"url":")" + host.url("/pkg") + R"(","signature":")" +
                              signature + R"("}}})"));
    fakes::HostedFile file;
    file.body = package;
    host.put("/pkg", file);
  }
  // The marker is the whole content of the packaged program, so reading the installed file tells
  // which package was swapped in.
  std::string good_package(std::string_view marker = "new program") {
    return ut::make_package(dir.path(), {{"bin/veltrani", {std::string(marker), 0755}}});
  }

  // Blocks the calling thread until the command has ended. A test that wants two commands to
  // overlap must run one of them on a thread of its own.
  Answer call(rt::Task<Answer> (*command)(std::shared_ptr<const UpdaterApp>, std::string),
              std::string label = "main") {
    return runtime.block_on(command(app, std::move(label)));
  }
  std::string offer_of(const Answer& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // After a failed command the empty text matches no offer, so the caller's comparison fails
    // too.
    return answer ? answer->at("offer").get<std::string>() : "";
  }
  // Counts from the start of the test, not since the last call, and includes requests that were
  // answered with an error.
  std::size_t package_requests() {
    auto all = host.requests();
    return std::count(all.begin(), all.end(), "/pkg");
  }
  std::vector<std::string> core_targets() {
    std::vector<std::string> out;
    for (const auto& r : core.requests()) out.push_back(r.target);
    return out;
  }
  // Stages a verified package of `version` through a check and a download.
  void stage_version(std::string_view version, const std::string& package) {
    core_offers(version);
    publish(version, package);
    // A failed assertion leaves only this helper, not the test that called it, which then goes on
    // without a staged package.
    ASSERT_EQ(offer_of(call(update_check)), "install");
    auto downloaded = call(update_download);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  }

  ut::TempDir dir;
  fakes::ReleaseHost host;
  fakes::ScriptedServer core;
  // Initialised from `core`, so it must stay declared after it. Tests overwrite it to point the
  // commands at a dead address.
  std::string core_base = core.base_url();
  rt::Runtime runtime{2, 2};
  webview::StateRegistry state;
  std::shared_ptr<UpdaterSlot> slot = std::make_shared<UpdaterSlot>();
  ut::TestKey key;
  fs::path root, cert;
  bool remote = false;
  bool endpoint_present = true;
  // Guards core_replies, events and restarted. The slot has a mutex of its own, and the two
  // protect different data.
  std::mutex mutex;
  std::map<std::string, fakes::Reply> core_replies;
  std::vector<std::pair<std::string, std::string>> events;
  std::optional<fs::path> restarted;
  std::shared_ptr<UpdaterApp> app;
};

// The label has to match exactly: a different case, an empty label and a longer name that starts
// with "main" are all refused.
TEST_F(Commands, OnlyTheMainWindowMayCallThem) {
  for (auto command : {update_check, update_download, update_install}) {
    for (std::string label : {"verify-0", "Main", "", "main2"}) {
      auto answer = call(command, label);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), "only the main window may manage updates");
    }
  }
  // No request reached the core, so the refusal comes before a command does any work.
  EXPECT_TRUE(core.requests().empty());
}

TEST_F(Commands, TheCoreGetTextsOfEachFailure) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"no endpoint", [&] { endpoint_present = false; }, "Veltrani is shutting down."},
      {"own core unreachable", [&] { core_base = "http://127.0.0.1:1"; }, "Veltrani couldn't reach its own core."},
      {"server unreachable",
       [&] {
         // The same dead address as in the row before; only the mode differs, and with it whose
         // core the text speaks of.
         core_base = "http://127.0.0.1:1";
         remote = true;
       },
       "Veltrani couldn't reach your server."},
      {"error text", [&] { answer_check(R"({"error":"this build has no update feed configured"})", 409); },
       "this build has no update feed configured"},
      {"error not text", [&] { answer_check(R"({"error":5})", 502); }, "the update check failed"},
      {"error not JSON", [&] { answer_check("Bad Gateway", 502); }, "the update check failed"},
  };
  for (const auto& c : cases) {
    // Each row starts again from a reachable local core, because the row before may have changed
    // any of these three.
    endpoint_present = true;
    remote = false;
    core_base = core.base_url();
    c.arrange();
    auto answer = call(update_check);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.text) << c.name;
  }
  // The token goes as a bearer credential.
  EXPECT_EQ(core.requests().back().header("authorization"), "Bearer the-token");
}

// "current" means the check found nothing newer. "manual" means there is something newer that the
// program can't install by itself. "install" needs a key, a readable feed, and a feed version that
// agrees with the one the core reported.
TEST_F(Commands, TheOfferFollowsTheCheckTheKeyAndTheSignedUpdater) {
  const std::string package = good_package();
  struct Case {
    std::string name;
    std::string check;
    std::string pubkey;  // "-" leaves the configured key
    std::string feed_version;
    bool feed_missing;
    bool remote;
    std::string offer;
  };
  // `available` goes in as raw JSON, so "\"true\"" yields a string where the default yields the
  // boolean.
  auto offered = [](std::string_view latest, std::string available = "true") {
    return R"({"current":"1.0.1","latest":")" + std::string(latest) + R"(","updateAvailable":)" + available + "}";
  };
  // Locally updateAvailable must be the boolean true, and text or a missing key means current. In
  // remote mode the server's flag is ignored: false with latest 1.0.2-beta.1 still offers an
  // install over 1.0.1, and true without a `latest` offers nothing.
  const Case cases[] = {
      {"up to date", offered("1.0.1", "false"), "-", "1.2.0", false, false, "current"},
      {"updateAvailable a string", offered("1.2.0", "\"true\""), "-", "1.2.0", false, false, "current"},
      {"updateAvailable missing", R"({"latest":"1.2.0"})", "-", "1.2.0", false, false, "current"},
      {"answer a number", "5", "-", "1.2.0", false, false, "current"},
      {"answer an array", "[true]", "-", "1.2.0", false, false, "current"},
      {"answer null", "null", "-", "1.2.0", false, false, "current"},
      {"answer not JSON", "<html>", "-", "1.2.0", false, false, "current"},
      {"no key", offered("1.2.0"), "", "1.2.0", false, false, "manual"},
      {"key of white space", offered("1.2.0"), " \t ", "1.2.0", false, false, "manual"},
      {"feed unreachable", offered("1.2.0"), "-", "1.2.0", true, false, "manual"},
      {"build metadata disagrees", offered("1.2.0"), "-", "1.2.0+build.7", false, false, "manual"},
      {"feed older than the core says", offered("1.3.0"), "-", "1.2.0", false, false, "manual"},
      {"v prefix agrees", offered("1.2.0"), "-", "v1.2.0", false, false, "install"},
      {"remote: server's latest is ours", offered("1.0.1"), "-", "1.2.0", false, true, "current"},
      {"remote: pre-release is newer", offered("1.0.2-beta.1", "false"), "-", "1.0.2-beta.1", false, true, "install"},
      {"remote: no latest", R"({"updateAvailable":true})", "-", "1.2.0", false, true, "current"},
      {"remote: not JSON", "<html>", "-", "1.2.0", false, true, "current"},
  };
  for (const auto& c : cases) {
    answer_check(c.check);
    remote = c.remote;
    // "-" stands for the configured key because the empty key is a case of its own.
    app->plugin_settings["updater"]["pubkey"] = c.pubkey == "-" ? key.pubkey_setting : c.pubkey;
    if (c.feed_missing) {
      fakes::HostedFile gone;
      gone.status = 404;
      host.put("/releases/latest.json", gone);
    } else {
      publish(c.feed_version, package);
    }
    auto answer = call(update_check);
    EXPECT_EQ(offer_of(answer), c.offer) << c.name;
    std::lock_guard lock(slot->mutex);
    // A candidate must exist exactly when an install is offered. Since one slot serves all rows,
    // this also shows that a later "current" answer drops the candidate an earlier row left
    // behind.
    EXPECT_EQ(slot->candidate.has_value(), c.offer == "install") << c.name;
  }
  // The answer carries the check as received, keys in order.
  remote = false;
  answer_check(offered("1.2.0"));
  publish("1.2.0", package);
  EXPECT_EQ(core::dump_compact(call(update_check).value()).value(),
            R"({"offer":"install","check":{"current":"1.0.1","latest":"1.2.0","updateAvailable":true}})");
  // In remote mode the check is rewritten for this program.
  remote = true;
  // The server calls itself 9.0.0 with nothing to offer, but for this program at 1.0.1 its latest,
  // 1.0.2, is newer. The feed still publishes 1.2.0, which isn't 1.0.2, so the offer is manual.
  answer_check(R"({"current":"9.0.0","latest":"1.0.2","updateAvailable":false,"notes":"x"})");
  EXPECT_EQ(core::dump_compact(call(update_check).value()).value(),
            R"({"offer":"manual","check":{"current":"1.0.1","latest":"1.0.2","updateAvailable":true,"notes":"x"}})");
  // A settings section without a key, or a key that is not text.
  for (auto settings : {R"({"updater":{}})", R"({"updater":{"pubkey":7}})", R"({})", "null"}) {
    // Settings of an unexpected shape, null included, must read as an empty key and not throw.
    app->plugin_settings = json(settings);
    EXPECT_EQ(configured_pubkey(*app), "") << settings;
  }
}

// Under the test settings, a package the loopback feed places on another
// host is never staged (the test trust anchors hold for loopback only).
TEST_F(Commands, TestSettingsStageLoopbackPackagesOnly) {
  app->loopback_packages_only = true;
  core_offers("1.2.0");
  publish("1.2.0", good_package());
  // The release host's own address passes, so the refusals below come from the changed address and
  // not from the flag alone.
  EXPECT_EQ(offer_of(call(update_check)), "install");
  // The refusal comes at the check and no package is fetched, so this signature is not held
  // against any downloaded bytes.
  auto signature = ut::sign(key, dir.path(), good_package(), "version:1.2.0");
  // The localhost entry names the very same host and port, yet it is refused because a name
  // doesn't count as a loopback address.
  const std::string elsewhere[] = {"https://releases.veltrani.invalid/pkg",
                                   "https://localhost:" + std::to_string(host.port()) + "/pkg", "https://10.0.0.7/pkg"};
  for (const auto& url : elsewhere) {
    host.put("/releases/latest.json",
             fakes::feed_file(R"({"version":"1.2.0","notes":"n","pub_date":"2026-12-01",)"
                              R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature + R"("}}})"));
    EXPECT_EQ(offer_of(call(update_check)), "manual") << url;
    std::lock_guard lock(slot->mutex);
    // The candidate from the first, good check must be gone, or a download could still follow a
    // "manual" answer.
    EXPECT_FALSE(slot->candidate.has_value()) << url;
  }
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(Commands, ADownloadIsStagedOnceAndReportsItsProgress) {
  // No check has run yet, so the slot has no candidate to download.
  auto none = call(update_download);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No update is ready \xE2\x80\x94 check again.");

  const std::string package = good_package();
  core_offers("1.2.0");
  publish("1.2.0", package);
  ASSERT_EQ(offer_of(call(update_check)), "install");
  auto first = call(update_download);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(core::dump_compact(*first).value(), R"({"version":"1.2.0"})");
  EXPECT_EQ(package_requests(), 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    for (const auto& [event, payload] : events) EXPECT_EQ(event, "veltrani://update-progress");
    // The first event already knows the full size, and the last one below must account for every
    // byte of the package.
    EXPECT_EQ(json(events.front().second)["total"], package.size());
    EXPECT_EQ(json(events.back().second)["downloaded"], package.size());
    EXPECT_EQ(json(events.back().second)["percent"], 100);
  }
  {
    std::lock_guard lock(slot->mutex);
    ASSERT_TRUE(slot->staged.has_value());
    // The staged bytes are held in memory, and they must be exactly what was published.
    EXPECT_EQ(*slot->staged->bytes, package);
    EXPECT_FALSE(slot->downloading);
  }
  // Again: answered at once, nothing fetched.
  auto second = call(update_download);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["version"], "1.2.0");
  EXPECT_EQ(package_requests(), 1u);
}

TEST_F(Commands, AFailedDownloadTellsVerificationFromConnectionAndCanBeRetried) {
  const std::string package = good_package();
  auto other = ut::make_key(dir.path(), "other");
  std::string changed = package;
  // One flipped bit leaves the length as it was, so the transfer finishes normally and only the
  // signature check can notice.
  changed[changed.size() / 3] ^= 0x01;
  const std::string verification = "The download didn't pass verification, so nothing was installed.";
  const std::string connection = "The download didn't finish \xE2\x80\x94 check your connection and try again.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  // The first three rows deliver every byte, but the signature doesn't fit the bytes, the key or
  // the version. In the last two the bytes don't arrive, and only then may the text blame the
  // connection.
  const Case cases[] = {
      {"one changed byte",
       [&] {
         fakes::HostedFile file;
         file.body = changed;
         host.put("/pkg", file);
       },
       verification},
      {"other key", [&] { publish("1.2.0", package, "1.2.0", &other); }, verification},
      {"other version", [&] { publish("1.2.0", package, "1.1.9"); }, verification},
      {"cut mid-way",
       [&] {
         fakes::HostedFile file;
         file.body = package;
         file.length = fakes::HostedFile::Length::Cut;
         file.cut_after = package.size() / 2;
         host.put("/pkg", file);
       },
       connection},
      {"package gone",
       [&] {
         fakes::HostedFile file;
         file.status = 404;
         host.put("/pkg", file);
       },
       connection},
  };
  for (const auto& c : cases) {
    core_offers("1.2.0");
    publish("1.2.0", package);
    // Spoils the good release just published, before the check runs, so that the check offers the
    // spoilt one. The check itself must still say "install", since these faults show only when
    // downloading.
    c.arrange();
    ASSERT_EQ(offer_of(call(update_check)), "install") << c.name;
    auto answer = call(update_download);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.text) << c.name;
    std::lock_guard lock(slot->mutex);
    EXPECT_FALSE(slot->downloading) << c.name;
    EXPECT_FALSE(slot->staged.has_value()) << c.name;
    // A failure frees the slot but keeps the candidate, so the user can try again without another
    // check.
    EXPECT_TRUE(slot->candidate.has_value()) << c.name;
  }
  // Only the release is repaired here. The download that follows has no new check before it and
  // works from the candidate the last row left.
  publish("1.2.0", package);
  EXPECT_TRUE(call(update_download).has_value());
}

TEST_F(Commands, OverlappingDownloadsAndAChecksChangeMidDownload) {
  const std::string package = good_package();
  core_offers("1.2.0");
  publish("1.2.0", package);
  ASSERT_EQ(offer_of(call(update_check)), "install");
  // The first download is held after its head.
  std::promise<void> reached, release;
  // A shared future can be copied into the hook, which a plain future can't.
  auto released = release.get_future().share();
  fakes::HostedFile held;
  held.body = package;
  held.before_body = [&reached, released] {
    // A promise can be set only once, so the second download has to be refused before it fetches
    // the package and runs this hook again.
    reached.set_value();
    released.wait();
  };
  host.put("/pkg", held);
  auto first = std::async(std::launch::async, [&] { return call(update_download); });
  // Waits until the first download has really got to its body; otherwise the second call might
  // start before there is anything to overlap.
  reached.get_future().wait();
  auto second = call(update_download);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "The update is already downloading.");
  // A check during the download brings another version.
  const std::string newer = good_package("newer program");
  core_offers("1.3.0");
  // Replaces the feed and the hosted package while the 1.2.0 response is still held open.
  publish("1.3.0", newer);
  ASSERT_EQ(offer_of(call(update_check)), "install");
  // Has to come before first.get(), which would otherwise wait for a download that is itself
  // waiting for this.
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  // The download answers with the version it began with, although the candidate is 1.3.0 by now.
  EXPECT_EQ((*done)["version"], "1.2.0");
  // The package of 1.2.0 never installs as 1.3.0.
  auto install = call(update_install);
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), "No verified update is ready \xE2\x80\x94 check again.");
  EXPECT_EQ(ut::read_file(root / "bin" / "veltrani"), "old program");
}

TEST_F(Commands, AStalledDownloadTellsTheConnectionTextAndFreesTheSlot) {
  // The program's updater with its stall bound shortened to two seconds.
  app->build_updater = [this, made_raw = app.get()]() -> std::expected<veltrani::updater::Updater, UpdaterError> {
    // Builds the same updater as SetUp does, then rebuilds it from those settings with one value
    // of the environment changed.
    auto built = build_from_settings(made_raw->plugin_settings, Installation{root, "bin/veltrani"}, cert.string());
    if (!built) return built;
    auto environment = built->environment();
    environment.stall_window = 2s;
    return veltrani::updater::Updater::build(built->settings(), std::move(environment));
  };
  const std::string package = good_package();
  core_offers("1.2.0");
  publish("1.2.0", package);
  ASSERT_EQ(offer_of(call(update_check)), "install");
  // The host sends the head, then nothing.
  std::promise<void> release;
  auto released = release.get_future().share();
  fakes::HostedFile held;
  held.body = package;
  held.before_body = [released] { released.wait(); };
  host.put("/pkg", held);
  auto stalled = std::async(std::launch::async, [&] { return call(update_download); });
  // Far longer than the two-second bound, so a download that never gives up shows as a failed
  // assertion and not as a hung test.
  const bool ended = stalled.wait_for(60s) == std::future_status::ready;
  // Must come before the assertion. Leaving the test destroys the std::async future, which waits
  // for its task, and that task could still be held at the hook.
  release.set_value();
  ASSERT_TRUE(ended) << "a download held after its head never ended";
  auto answer = stalled.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "The download didn't finish \xE2\x80\x94 check your connection and try again.");
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_FALSE(slot->downloading);
    EXPECT_FALSE(slot->staged.has_value());
  }
  // Publishing puts an ordinary package in place of the held one; the candidate survived the
  // failure, so no new check is needed.
  publish("1.2.0", package);
  auto again = call(update_download);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["version"], "1.2.0");
}

TEST_F(Commands, InstallRefusesUntilEverythingIsReady) {
  stage_version("1.2.0", good_package());
  // A busy chat stops it before the slot is read.
  answer_chats(R"({"chats":[{"id":"a","busy":false},{"id":"b","busy":true}]})");
  // ServerState is missing as well at this point, so getting "turn_running" shows that the chats
  // are asked about first.
  auto busy = call(update_install);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "turn_running");
  // "busy" must be exactly true.
  answer_chats(R"({"chats":[{"id":"a","busy":"true"},{"id":"b","busy":1}]})");
  // No ServerState (the core is going away).
  auto shutting = call(update_install);
  ASSERT_FALSE(shutting.has_value());
  EXPECT_EQ(shutting.error(), "Veltrani is shutting down.");
  // A check that clears the candidate leaves a package that cannot install.
  answer_check(R"({"current":"1.0.1","latest":"1.0.1","updateAvailable":false})");
  ASSERT_EQ(offer_of(call(update_check)), "current");
  // With the server present, the refusal below can only come from the slot.
  state.manage(std::make_shared<server::ServerState>());
  auto cleared = call(update_install);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), "No verified update is ready \xE2\x80\x94 check again.");
  {
    std::lock_guard lock(slot->mutex);
    // The package itself is still staged; it is the missing candidate that keeps it from being
    // installed.
    EXPECT_TRUE(slot->staged.has_value());
  }
  EXPECT_EQ(ut::read_file(root / "bin" / "veltrani"), "old program");
  EXPECT_FALSE(restarted.has_value());
}

TEST_F(Commands, RemoteModeNeverAsksForChats) {
  state.manage(std::make_shared<server::ServerState>());
  remote = true;
  // This busy chat would stop a local install, so the success below depends on remote mode not
  // looking at it.
  answer_chats(R"({"chats":[{"id":"b","busy":true}]})");
  core_offers("1.2.0");
  publish("1.2.0", good_package());
  ASSERT_EQ(offer_of(call(update_check)), "install");
  ASSERT_TRUE(call(update_download).has_value());
  auto installed = call(update_install);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  for (const auto& target : core_targets()) EXPECT_NE(target, "/api/chats");
  EXPECT_EQ(restarted, root / "bin" / "veltrani");
}

TEST_F(Commands, AnUnsafePackageChangesNothingAndAGoodOneIsSwappedIn) {
  state.manage(std::make_shared<server::ServerState>());
  // Signed with the release key, yet unpacking refuses it.
  ut::write_file(dir.path() / "evil" / "x", "x");
  // The marker and the program make the archive complete apart from the stray path, which leaves
  // that path as the reason for the refusal.
  ut::write_file(dir.path() / "evil" / ".veltrani-install", "");
  ut::write_file(dir.path() / "evil" / "bin" / "veltrani", "evil", 0755);
  // The pattern renames only the entry x to ../x, and -P keeps tar from stripping the leading
  // "../" as it does by default.
  ut::run("tar -czPf " + (dir.path() / "evil.tar.gz").string() + " -C " + (dir.path() / "evil").string() +
          " --transform=s,^x$,../x, .veltrani-install bin x");
  // The signature is genuine, so the check and the download succeed and the refusal has to come
  // from unpacking.
  stage_version("1.2.0", ut::read_file(dir.path() / "evil.tar.gz"));
  auto before = ut::read_file(root / "bin" / "veltrani");
  auto refused = call(update_install);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The installer couldn't start \xE2\x80\x94 nothing changed. Try again later.");
  EXPECT_EQ(ut::read_file(root / "bin" / "veltrani"), before);
  // Where ../x would land if the package were unpacked in a folder beside the installation.
  EXPECT_FALSE(fs::exists(root.parent_path() / "x"));
  EXPECT_FALSE(restarted.has_value());

  const std::string good = good_package("version 1.3.0");
  // The refused package must not block the slot: a newer version is checked, staged and installed
  // in the same session.
  stage_version("1.3.0", good);
  auto installed = call(update_install);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(ut::read_file(root / "bin" / "veltrani"), "version 1.3.0");
  EXPECT_EQ(restarted, root / "bin" / "veltrani");
  // In local mode the question about busy chats is the last thing an install asks of the core.
  EXPECT_EQ(core_targets().back(), "/api/chats");
}

}  // namespace
}  // namespace veltrani::shell::updater
