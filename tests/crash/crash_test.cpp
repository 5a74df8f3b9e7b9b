// The headless program killed with SIGKILL in the middle of real work, again
// and again over one data folder, and started again each time: whatever it
// acknowledged must still be there, whatever it did not may be there at
// most once, every file must read back and nothing half-written may stay.
//
// Each seed runs a few cycles in a folder of its own; a cycle aims its kill
// at one phase of the work (inside a save, the learner's message arriving,
// the tutor's reply streaming, an upload's body, a research job ending, an
// extraction merging), at a seeded moment inside it. A seed ends with a
// start that is not killed and must finish and deliver every job.
//
//   CRASH_CYCLES   cycles in all (default 20: the fixed seeds, then one drawn)
//   CRASH_SEED     a seed to replay alone
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "crash/client.h"
#include "crash/invariants.h"
#include "crash/model_fake.h"
#include "crash/workload.h"
#include "e2e/program.h"

namespace veltrani::crash {
namespace {

namespace fs = std::filesystem;
using e2e::Program;
using e2e::Scratch;
using namespace std::chrono_literals;

// Seeds that once found a fault stay first in the list.
constexpr std::array<std::uint64_t, 4> kSeeds = {11, 23, 37, 59};
constexpr std::size_t kCyclesPerSeed = 4;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? fallback : std::strtoull(v, nullptr, 10);
}

// How long a start took to serve: on the clock, and in the program's own
// processor time (what the start had to do, whatever else the machine ran).
struct Start {
  std::chrono::milliseconds wall{0};
  std::chrono::milliseconds cpu{0};
};

std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

class Folder;

struct Tally {
  std::array<std::size_t, static_cast<std::size_t>(Phase::Count)> kills{};
  std::size_t missed = 0;  // aimed kills whose phase did not come in time
  std::chrono::milliseconds slowest_restart{0}, slowest_restart_cpu{0};
  std::size_t cycles = 0;
  // What the workload got done, so a run shows it was real work.
  std::size_t messages = 0, uploads = 0, removals = 0, exams = 0, deletions = 0, imports = 0;
  std::size_t tutor_calls = 0, research_jobs = 0, extraction_batches = 0;

  void add(Folder& folder);
};

// One data folder, the model fake, and the program started over it again
// and again.
class Folder {
 public:
  // Over `root`, or a scratch folder of its own.
  explicit Folder(std::optional<fs::path> over = std::nullopt) : root(over.value_or(scratch.path())) {
    e2e::fresh_book_list(root);
    std::ofstream(root / "settings.json")
        << R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}},)"
           R"("cheap":{"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"}}},)"
           R"("graph":{"enabled":true,"extractionChunkTokens":500}})";
    Program added({"--data-dir", root.string(), "--add-device", "Crash"}, home.path());
    added.wait(60s);
    token = e2e::token_of(added.out());
  }

  // Starts the program; how long it took to serve, or nothing.
  std::optional<Start> start() {
    // A port found free can be taken by another program before ours binds
    // it (this test's own connections come and go by the hundred): then
    // another port.
    for (int attempt = 0;; ++attempt) {
      auto started = start_on(e2e::free_port());
      if (started || attempt == 2 || server->err().find("Address already in use") == std::string::npos) return started;
    }
  }
  std::optional<Start> start_on(std::uint16_t chosen) {
    port = chosen;
    const auto began = std::chrono::steady_clock::now();
    server = std::make_unique<Program>(
        std::vector<std::string>{"--data-dir", root.string(), "--host", "127.0.0.1", "--port",
                                 std::to_string(port)},
        home.path(), std::vector<std::pair<std::string, std::string>>{{"ANTHROPIC_BASE_URL", model.base_url()}});
    if (!server->read_until("  stop:      Ctrl-C\n", 60s)) return std::nullopt;
    return Start{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began),
                 cpu_time(server->pid())};
  }
  void kill() {
    server->signal(SIGKILL);
    server->wait(30s);
  }
  void put_first_key() {
    Request r{"PUT", "/api/keys/ANTHROPIC_API_KEY", "application/json", R"({"value":"sk-ant-crash-0000"})"};
    if (send(port, token, r).status == 200) ledger.key_last4.answered("0000");
  }

  Scratch home, scratch;
  fs::path root;
  ModelFake model;
  std::string token;
  std::uint16_t port = 0;
  std::unique_ptr<Program> server;
  Ledger ledger;
};

void Tally::add(Folder& folder) {
  std::lock_guard lock(folder.ledger.mu);
  for (const auto& [id, log] : folder.ledger.sessions) {
    messages += log.acked_messages.size();
    deletions += log.deleted ? 1 : 0;
  }
  for (const auto& u : folder.ledger.uploads) removals += u.removed ? 1 : 0;
  uploads += folder.ledger.uploads.size();
  exams += folder.ledger.exams.size();
  imports += folder.ledger.imports.size();
  tutor_calls += folder.model.seen(Role::Tutor);
  research_jobs += folder.model.seen(Role::Researcher);
  extraction_batches += folder.model.seen(Role::Auditor);
}

// Waits for the aimed phase, then a seeded moment into it; false when the
// phase never came.
bool wait_for_phase(Phase phase, Folder& folder, Signals& signals, std::mt19937_64& rng) {
  auto uniform = [&](int lo, int hi) { return std::chrono::milliseconds(lo + static_cast<int>(rng() % (hi - lo + 1))); };
  auto await_rise = [&](auto&& count) {
    const auto before = count();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count() == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  bool came = true;
  std::chrono::milliseconds into{0};
  switch (phase) {
    case Phase::Anywhere:
    case Phase::Save:
      into = uniform(100, 1500);
      break;
    case Phase::Intake:
      came = await_rise([&] { return signals.intake.load(); });
      into = uniform(0, 5);
      break;
    case Phase::TutorStream:
      came = await_rise([&] { return folder.model.seen(Role::Tutor); });
      into = uniform(0, 90);
      break;
    case Phase::Upload:
      came = await_rise([&] { return signals.uploads.load(); });
      into = uniform(20, 500);
      break;
    case Phase::Research:
      came = await_rise([&] { return folder.model.seen(Role::Researcher); });
      into = uniform(0, 300);
      break;
    case Phase::Extraction:
      came = await_rise([&] { return folder.model.seen(Role::Auditor); });
      into = uniform(0, 30);
      break;
    case Phase::Import:
      came = await_rise([&] { return folder.model.seen(Role::Extractor); });
      into = uniform(0, 40);
      break;
    case Phase::Count:
      break;
  }
  std::this_thread::sleep_for(into);
  return came;
}

// Every check after a start over what the last kill left.
void check_restart(Folder& folder, const std::string& where) {
  Faults faults;
  check_files(folder.root, faults);
  check_answers(folder.port, folder.token, folder.root, folder.ledger, faults);
  check_jobs(folder.port, folder.token, folder.root, folder.ledger, 30s, faults);
  for (const auto& f : faults) ADD_FAILURE() << where << ": " << f;
}

// A failed seed's data folder, logs included, kept for a look.
void keep_for_inspection(const Folder& folder, std::uint64_t seed) {
  std::string templ = (fs::temp_directory_path() / ("veltrani-crash-" + std::to_string(seed) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return;
  std::error_code ec;
  fs::copy(folder.root, templ, fs::copy_options::recursive, ec);
  std::cout << "[ crash    ] seed " << seed << "'s data folder is kept in " << templ << std::endl;
}

void run_seed(std::uint64_t seed, std::size_t cycles, Tally& tally, std::chrono::milliseconds& first_start) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: CRASH_SEED=" + std::to_string(seed) + ")");
  Folder folder;
  struct KeepOnFailure {
    const Folder& folder;
    std::uint64_t seed;
    ~KeepOnFailure() {
      if (::testing::Test::HasFailure() || std::getenv("CRASH_KEEP") != nullptr) keep_for_inspection(folder, seed);
    }
  } keep{folder, seed};
  ASSERT_EQ(folder.token.size(), 68u);
  std::mt19937_64 rng(seed);
  Start seed_start;
  const std::size_t first_phase = rng() % static_cast<std::size_t>(Phase::Count);
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
    const std::string where = "seed " + std::to_string(seed) + " cycle " + std::to_string(cycle);
    auto took = folder.start();
    ASSERT_TRUE(took) << where << ": the program did not serve\n" << folder.server->err();
    if (first_start.count() == 0) first_start = took->wall;
    if (cycle == 0) seed_start = *took;
    // A start over a crashed folder may do more than the seed's first (over
    // a new folder), never much more. Judged on the program's own processor
    // time: on a machine running a parallel test suite the clock mostly
    // measures the others.
    EXPECT_LE(took->cpu, seed_start.cpu + 2s)
        << where << ": serving took " << took->cpu.count() << " ms of processor time (" << took->wall.count()
        << " ms on the clock), the seed's first start " << seed_start.cpu.count() << " ms";
    tally.slowest_restart = std::max(tally.slowest_restart, took->wall);
    tally.slowest_restart_cpu = std::max(tally.slowest_restart_cpu, took->cpu);
    if (cycle == 0) folder.put_first_key();
    check_restart(folder, where);
    if (::testing::Test::HasFailure()) return;

    const auto phase = static_cast<Phase>((first_phase + cycle) % static_cast<std::size_t>(Phase::Count));
    Signals signals;
    std::mt19937_64 work_rng(seed * 1000 + cycle);
    std::thread workload([&] {
      run_workload(folder.port, folder.token, phase, work_rng, folder.ledger, signals, seed * 100 + cycle);
    });
    const bool came = wait_for_phase(phase, folder, signals, rng);
    folder.kill();
    signals.stop = true;
    workload.join();
    ++tally.kills[static_cast<std::size_t>(came ? phase : Phase::Anywhere)];
    tally.missed += came ? 0 : 1;
    ++tally.cycles;
  }
  // The last start is not killed: it catches up on everything and stops.
  auto took = folder.start();
  ASSERT_TRUE(took) << folder.server->err();
  check_restart(folder, "seed " + std::to_string(seed) + " final start");
  tally.add(folder);
  folder.server->signal(SIGTERM);
  EXPECT_EQ(folder.server->wait(30s), 0) << folder.server->err();
}

TEST(CrashCycles, NothingAcknowledgedIsLostAndEveryStartComesBackWhole) {
  std::vector<std::uint64_t> seeds;
  std::size_t per_seed = kCyclesPerSeed;
  if (const std::size_t only = env_number("CRASH_SEED", 0); only != 0) {
    seeds.push_back(only);
    per_seed = env_number("CRASH_CYCLES", 20);
  } else {
    const std::size_t total = env_number("CRASH_CYCLES", kSeeds.size() * kCyclesPerSeed + kCyclesPerSeed);
    seeds.assign(kSeeds.begin(), kSeeds.end());
    std::random_device device;
    while (seeds.size() * per_seed < total) seeds.push_back(device() % 1000000 + 1000);
  }
  Tally tally;
  std::chrono::milliseconds first_start{0};
  for (auto seed : seeds) {
    std::cout << "[ crash    ] seed " << seed << " (replay: CRASH_SEED=" << seed << " CRASH_CYCLES=" << per_seed
              << ")" << std::endl;
    run_seed(seed, per_seed, tally, first_start);
    if (HasFailure()) break;
  }
  std::cout << "[ crash    ] " << tally.cycles << " cycles; kills by phase:";
  for (std::size_t i = 0; i < tally.kills.size(); ++i) {
    std::cout << " " << phase_name(static_cast<Phase>(i)) << " " << tally.kills[i] << ";";
  }
  std::cout << " aimed but missed " << tally.missed << "; first start " << first_start.count()
            << " ms, slowest restart " << tally.slowest_restart.count() << " ms on the clock, "
            << tally.slowest_restart_cpu.count() << " ms of processor time" << std::endl;
  std::cout << "[ crash    ] answered: " << tally.messages << " messages, " << tally.uploads << " uploads, "
            << tally.removals << " removals, " << tally.exams << " exams, " << tally.deletions
            << " session deletions, " << tally.imports << " notes imports; model calls: " << tally.tutor_calls << " tutor, " << tally.research_jobs
            << " research, " << tally.extraction_batches << " extraction batches" << std::endl;
}

// A tmpfs the test mounts for itself, unmounted when it ends.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills what is left of the disk; the file is the room given back later.
fs::path fill(const fs::path& folder) {
  const fs::path filler = folder / "filler";
  std::ofstream out(filler, std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  // The last partial block: byte by byte until no byte fits.
  out.clear();
  while (out.put('x') && out.flush()) {
  }
  return filler;
}

TEST(CrashCycles, AFullDiskRefusesWritesClearlyAndKeepsEveryFileWhole) {
  Scratch mount_point;
  SmallDisk disk(mount_point.path());
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (" << disk.why() << ")";
  Folder folder(mount_point.path() / "data");
  ASSERT_TRUE(folder.start()) << folder.server->err();
  folder.put_first_key();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    Request r{method, path, "application/json", body};
    return send(folder.port, folder.token, r);
  };
  const std::string id = core::parse_json(call("POST", "/api/chats", "{}").body).value_or(core::Json()).value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(call("PUT", "/api/chats/" + id, R"({"title":"Before"})").status, 200);
  const std::string attachment(100 * 1024, 'a');
  auto [form, type] = multipart_file("file", "kept.bin", attachment);
  Request upload{"POST", "/api/chats/" + id + "/attachments", type, form};
  const auto uploaded = send(folder.port, folder.token, upload);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string attachment_id =
      core::parse_json(uploaded.body).value_or(core::Json())["attachments"][0].value("id", "");

  const fs::path session_file = folder.root / "chats" / (id + ".json");
  const std::string session_before = read_file(session_file);
  const std::string settings_before = read_file(folder.root / "settings.json");
  const fs::path filler = fill(mount_point.path());

  struct Write {
    std::string method, path, body;
  } writes[] = {
      {"PUT", "/api/chats/" + id, R"({"title":"During"})"},
      {"PUT", "/api/settings/graph", R"({"enabled":true,"extractionChunkTokens":600})"},
      {"POST", "/api/chat", R"({"chatId":")" + id + R"(","input":{"type":"text","text":"lost for room"}})"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.path);
    const auto answer = call(w.method, w.path, w.body);
    EXPECT_GE(answer.status, 500) << answer.body;
    EXPECT_NE(answer.body.find("No space left on device"), std::string::npos) << answer.body;
  }
  auto [big_form, big_type] = multipart_file("file", "too-big.bin", std::string(1024 * 1024, 'b'));
  Request big{"POST", "/api/chats/" + id + "/attachments", big_type, big_form};
  const auto refused = send(folder.port, folder.token, big);
  EXPECT_NE(refused.status, 200) << refused.body;

  EXPECT_EQ(read_file(session_file), session_before);
  EXPECT_EQ(read_file(folder.root / "settings.json"), settings_before);
  // Reads go on.
  EXPECT_EQ(call("GET", "/api/chats/" + id).status, 200);
  const auto got = call("GET", "/api/chats/" + id + "/attachments/" + attachment_id);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == attachment);
  EXPECT_EQ(call("GET", "/api/settings").status, 200);

  // Room again: a write succeeds and outlives a kill.
  fs::remove(filler);
  ASSERT_EQ(call("PUT", "/api/chats/" + id, R"({"title":"After"})").status, 200);
  folder.kill();
  ASSERT_TRUE(folder.start()) << folder.server->err();
  Faults faults;
  check_files(folder.root, faults);
  for (const auto& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(core::parse_json(call("GET", "/api/chats/" + id).body).value_or(core::Json()).value("title", ""), "After");
  folder.server->signal(SIGTERM);
  EXPECT_EQ(folder.server->wait(30s), 0) << folder.server->err();
}

}  // namespace
}  // namespace veltrani::crash
