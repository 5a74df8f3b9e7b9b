// A tutoring turn as many learners' clients see it at once: each of
// `--sessions` sessions posts a message to /api/chat and reads its turn's
// event stream to "done" while the core runs a five-step tool turn against
// an engine that answers at once. Beside it, in the same run, the platform
// server alone sends a stream of the same frames (the bytes of one such
// turn's stream) after a POST answered at once; and the floor, that server
// again, also making the two saves every turn makes (the learner's input
// before the POST is answered, the settled turn before "done"), each a
// durable replacement of a session file through the store's own writer.
// Prints, for each, the wall time of a turn as its client sees it, the
// server's CPU time per turn and the resident memory each open stream adds;
// for the core the difference and the ratio to the bare server, for the
// floor its ratio to the bare server: how much of a target the saves alone
// take on this machine.
//
//   chat_bench [--sessions N] [--rounds N] [--threads N] [--growth-rounds N]
// CHAT_BENCH_KEEP=1 keeps the working folder (data, frames, servers' logs).
//
// Each server runs in a child process (this program with "core", "bare" or
// "floor"), so that its memory is measured alone; the clients run on one
// thread here.
// Rounds alternate between the servers and each keeps its best.
//
// Then one session's turn as sessions grow: the same turn, alone, in
// sessions of 20, 1,000 and 4,000 stored messages (session_file.py writes
// them: ~1 KB messages with tool calls), `--growth-rounds` rounds
// alternating between the sizes after one round that is not counted; each
// keeps its best core CPU time per turn. Beside each, Python's json.dump of
// that session's stored file (as the turns left it) into a new file and its
// fsync, timed inside Python (session_file.py dump).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "servers.h"

namespace {

using namespace veltrani::bench::chat;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A server in a child process, spoken to over its stdin and stdout.
class Child {
 public:
  // `log` takes the child's stderr.
  Child(const std::vector<std::string>& args, const std::filesystem::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
  }

  std::string line() {
    std::string text;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) text.push_back(static_cast<char>(c));
    return text;
  }
  // Sends a command and waits until it is done.
  void command(const std::string& text) {
    std::string out = text + "\n";
    if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(1);
    line();
  }
  // Sends a command and returns its answer.
  std::string ask(const std::string& text) {
    std::string out = text + "\n";
    if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(1);
    return line();
  }
  // Resident memory in bytes.
  long rss() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
      if (key == "VmRSS:") {
        status >> kib;
        break;
      }
    }
    return kib * 1024;
  }
  // CPU seconds spent so far, user and system.
  double cpu() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

struct Turn {
  double seconds = 0;
  std::string stream;  // the event stream's body
  bool late = false;   // the stream opened after the turn had settled
  std::string error;
};

struct Server {
  std::uint16_t port = 0;
  std::string bearer;
  std::string post_target;
  std::string stream_target;  // with {} for the session
  std::string held_target;
};

std::string with_session(std::string target, const std::string& id) {
  auto at = target.find("{}");
  if (at != std::string::npos) target.replace(at, 2, id);
  return target;
}

// One learner's turn: the input posted, then the turn's stream read to its
// end; `reached` is called once when `until` first holds of the stream.
asio::awaitable<void> run_turn(const Server& server, std::string id, bool held, Turn& out,
                               std::function<bool(const std::string&)> until, std::function<void()> reached) {
  auto start = Clock::now();
  std::string body = R"({"chatId":")" + id + R"(","input":{"type":"text","text":"What do my notes say about it?"}})";
  Request post{"POST", server.post_target, server.bearer, std::move(body)};
  Exchange posted = co_await fetch(server.port, std::move(post));
  if (posted.status != 200) {
    out.error = "POST: " + std::to_string(posted.status) + " " + posted.error + posted.body;
    co_return;
  }
  bool seen = false;
  auto progress = [&](const std::string& so_far) {
    if (!seen && until && until(so_far)) {
      seen = true;
      reached();
    }
  };
  std::string target = with_session(held ? server.held_target : server.stream_target, id);
  Request get{"GET", std::move(target), server.bearer, ""};
  Exchange stream = co_await fetch(server.port, std::move(get), progress);
  if (stream.status != 200 || !stream.body.ends_with("event: done\ndata: {}\n\n")) {
    out.error = "stream: " + std::to_string(stream.status) + " " + stream.error + stream.body.substr(0, 200);
    co_return;
  }
  // A client that comes after the turn has settled reads the saved reply.
  if (stream.body.find("event: turn-start") == std::string::npos && !server.bearer.empty()) {
    out.late = true;
    Request read{"GET", "/api/chats/" + id, server.bearer, ""};
    Exchange saved = co_await fetch(server.port, std::move(read));
    if (saved.status != 200) out.error = "read: " + std::to_string(saved.status);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.stream = std::move(stream.body);
}

// Runs `n` turns at once to their ends.
std::vector<Turn> round_of(asio::io_context& io, const Server& server, int n, bool held,
                           std::function<bool(const std::string&)> until = {}, std::function<void()> all_reached = {}) {
  std::vector<Turn> turns(n);
  int reached = 0;
  auto one_reached = [&] {
    if (++reached == n && all_reached) all_reached();
  };
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, run_turn(server, session_name(i), held, turns[i], until, one_reached), asio::detached);
  }
  io.run();
  io.restart();
  for (const auto& t : turns) {
    if (!t.error.empty()) {
      std::cerr << "chat bench: a turn failed: " << t.error << "\n";
      std::exit(1);
    }
  }
  return turns;
}

asio::awaitable<void> read_one(const Server& server, std::string id, int& failed) {
  Request read{"GET", "/api/chats/" + id, server.bearer, ""};
  Exchange got = co_await fetch(server.port, std::move(read));
  if (got.status != 200) ++failed;
}

// Reads every session through the API once; false if a read failed.
bool read_each(asio::io_context& io, const Server& server, int n) {
  int failed = 0;
  for (int i = 0; i < n; ++i) asio::co_spawn(io, read_one(server, session_name(i), failed), asio::detached);
  io.run();
  io.restart();
  if (failed > 0) std::cerr << "chat bench: " << failed << " of " << n << " session reads failed\n";
  return failed == 0;
}

std::vector<std::string> split_frames(const std::string& stream) {
  std::vector<std::string> frames;
  std::size_t pos = 0;
  for (auto end = stream.find("\n\n"); end != std::string::npos; end = stream.find("\n\n", pos)) {
    frames.push_back(stream.substr(pos, end + 2 - pos));
    pos = end + 2;
  }
  return frames;
}

struct Figures {
  double median = 1e9;
  double p90 = 1e9;
  int late = 0;
  std::size_t frames = 0;

  void keep_best(const std::vector<Turn>& turns) {
    std::vector<double> s;
    for (const auto& t : turns) s.push_back(t.seconds);
    std::sort(s.begin(), s.end());
    median = std::min(median, s[s.size() / 2]);
    p90 = std::min(p90, s[s.size() * 9 / 10]);
    for (const auto& t : turns) {
      late += t.late;
      frames = std::max(frames, split_frames(t.stream).size());
    }
  }
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  std::ostringstream out;
  out << a << " " << b << " " << c;
  return out.str();
}

// The working folder, removed last, after the servers have stopped.
struct WorkFolder {
  std::filesystem::path path;
  ~WorkFolder() {
    if (path.empty()) return;
    if (std::getenv("CHAT_BENCH_KEEP")) {
      std::printf("kept %s\n", path.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

// The growing sessions' ids and sizes.
struct Growing {
  std::string id;
  int messages = 0;
};
const std::vector<Growing> kGrowing = {{"grow20", 20}, {"grow1000", 1000}, {"grow4000", 4000}};

std::string session_file_script() { return std::string(CHAT_BENCH_DIR) + "/session_file.py"; }

// A command's standard output, or none when it failed.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool make_growing(const std::filesystem::path& chats) {
  std::string command = "python3 '" + session_file_script() + "' make '" + chats.string() + "'";
  for (const auto& g : kGrowing) command += " " + g.id + ":" + std::to_string(g.messages);
  return output_of(command).has_value();
}

// The core's CPU seconds so far, to the microsecond ("cpu" answers "ok SECONDS").
double core_cpu_now(Child& core) {
  std::string answer = core.ask("cpu");
  return answer.size() > 3 ? std::atof(answer.c_str() + 3) : 0;
}

// One turn of each growing session per round, after a round that warms
// them; then Python's dump of each stored file.
int grow(asio::io_context& io, Child& core, const Server& ours, const std::filesystem::path& chats, int rounds) {
  // Background work a turn leaves behind (follow-ups, a compaction check)
  // counts as the turn's: its CPU is read once the core has idled (spent
  // under 1 ms in a kSettle), at most 5 s after "done".
  static constexpr auto kSettle = std::chrono::milliseconds(100);
  auto settled_cpu = [&core] {
    double last = core_cpu_now(core);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(kSettle);
      const double now = core_cpu_now(core);
      if (now - last < 1e-3) return now;
      last = now;
    }
    return last;
  };
  const std::size_t n = kGrowing.size();
  std::vector<double> cpu(n, 1e9), wall(n, 1e9);
  for (int r = 0; r <= rounds; ++r) {
    for (std::size_t i = 0; i < n; ++i) {
      const double before = core_cpu_now(core);
      Turn turn;
      asio::co_spawn(io, run_turn(ours, kGrowing[i].id, false, turn, {}, {}), asio::detached);
      io.run();
      io.restart();
      if (!turn.error.empty()) {
        std::cerr << "chat bench: a turn of " << kGrowing[i].id << " failed: " << turn.error << "\n";
        return 1;
      }
      const double after = settled_cpu();
      if (r == 0) continue;
      cpu[i] = std::min(cpu[i], after - before);
      wall[i] = std::min(wall[i], turn.seconds);
    }
  }
  std::printf("\nOne session's 5-step tool turn, alone, as the session grows (~1 KB messages with tool calls). Core CPU\n"
              "per turn: user+system of the core process from the POST until it idles after \"done\" (under 1 ms of CPU\n"
              "in %lld ms), best of %d "
              "alternating rounds. Python: json.dump (indent 2) of that session's stored file as the turns left it into\n"
              "a new file, then flush and fsync, timed inside Python (not the read, open or removal), best of 3.\n",
              static_cast<long long>(kSettle.count()), rounds);
  std::printf("%10s%12s%14s%14s%16s%12s%12s\n", "messages", "file KiB", "core CPU ms", "turn wall ms", "python dump ms",
              "CPU/20", "CPU/python");
  for (std::size_t i = 0; i < n; ++i) {
    const auto file = chats / (kGrowing[i].id + ".json");
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    auto dumped = output_of("python3 '" + session_file_script() + "' dump '" + file.string() + "' 3");
    const double python_ms = dumped ? std::atof(dumped->c_str()) : 0;
    std::printf("%10d%12.0f%14.2f%14.2f%16.2f%12.1f%12.2f\n", kGrowing[i].messages,
                ec ? 0.0 : static_cast<double>(bytes) / 1024, cpu[i] * 1e3, wall[i] * 1e3, python_ms, cpu[i] / cpu[0],
                python_ms > 0 ? cpu[i] * 1e3 / python_ms : 0.0);
  }
  return 0;
}

int drive(int sessions, int rounds, int threads, int growth_rounds) {
  std::string templ = (std::filesystem::temp_directory_path() / "veltrani-chat-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const WorkFolder folder{templ};
  const std::filesystem::path& work = folder.path;
  asio::io_context io(1);

  const auto chats = work / "data" / "chats";
  if (growth_rounds > 0 && !make_growing(chats)) {
    std::cerr << "chat bench: " << session_file_script() << " did not write the growing sessions\n";
    return 1;
  }
  std::vector<std::string> core_args{"chat_bench", "core", (work / "data").string(), std::to_string(sessions),
                                     std::to_string(rounds), std::to_string(threads),
                                     std::to_string(growth_rounds > 0 ? growth_rounds + 1 : 0)};
  if (growth_rounds > 0) {
    for (const auto& g : kGrowing) core_args.push_back(g.id);
  }
  Child core(core_args, work / "core.log");
  const auto core_started = Clock::now();
  std::istringstream first(core.line());
  Server ours{0, "", "/api/chat", "/api/chats/{}/stream", "/api/chats/{}/stream"};
  first >> ours.port >> ours.bearer;
  if (ours.port == 0) {
    std::cerr << "chat bench: the core did not start\n";
    return 1;
  }

  // A turn of the warm session warms the core and gives the frames the bare
  // server sends.
  Turn warm;
  asio::co_spawn(io, run_turn(ours, "warm", false, warm, {}, {}), asio::detached);
  io.run();
  io.restart();
  if (!warm.error.empty() || warm.late) {
    std::cerr << "chat bench: the warm turn failed: " << (warm.late ? "it settled before its stream opened" : warm.error)
              << "\n";
    return 1;
  }
  auto frames = split_frames(warm.stream);
  if (!write_frames(work / "frames", frames)) return 1;
  // The floor saves the warm session's file as the turn left it: smaller
  // than the timed sessions' files, which grow a turn a round.
  std::error_code copy_failed;
  std::filesystem::copy_file(chats / "warm.json", work / "floor-session.json", copy_failed);
  if (copy_failed) return 1;
  auto start_anchor = [&](Child& child, const char* name) {
    Server server{0, "", "/bare/chat", "/bare/{}/stream", "/bare/{}/held"};
    server.port = static_cast<std::uint16_t>(std::stoi("0" + child.line()));
    if (server.port == 0) std::cerr << "chat bench: the " << name << " server did not start\n";
    return server;
  };
  Child bare({"chat_bench", "bare", (work / "frames").string(), std::to_string(threads)}, work / "bare.log");
  const Server anchor = start_anchor(bare, "bare");
  Child floor({"chat_bench", "floor", (work / "frames").string(), std::to_string(threads),
               (work / "floor-session.json").string(), (work / "floor").string()},
              work / "floor.log");
  const Server floored = start_anchor(floor, "floor");
  if (anchor.port == 0 || floored.port == 0) return 1;
  round_of(io, anchor, 1, false);
  round_of(io, floored, 1, false);
  // Every session read once, as a running server has read its learners'
  // sessions: the store keeps each parse, and the turns take it from
  // there. Otherwise the memory figure would count those bounded caches
  // filling as memory of the open streams. (A round of turns would do it
  // too, but leave each turn's freed memory to the next, and the figure
  // would count too little.) The store keeps no parse of a file changed
  // within the last second, and the core wrote them as it started.
  std::this_thread::sleep_until(core_started + std::chrono::milliseconds(1100));
  if (!read_each(io, ours, sessions)) return 1;

  // Memory: every stream open at once, the core's turns held in their last
  // step and the anchors' streams before their last frames.
  long core_before = core.rss(), core_open = 0;
  round_of(
      io, ours, sessions, true, [](const std::string& s) { return s.find(kHeldText) != std::string::npos; },
      [&] {
        core_open = core.rss();
        core.command("cancel");
      });
  std::size_t held_bytes = 0;
  for (std::size_t i = 0; i + kHeldBack < frames.size(); ++i) held_bytes += frames[i].size();
  auto anchor_kib = [&](Child& child, const Server& server) {
    long before = child.rss(), open = 0;
    round_of(
        io, server, sessions, true, [held_bytes](const std::string& s) { return s.size() >= held_bytes; },
        [&] {
          open = child.rss();
          child.command("release");
        });
    return static_cast<double>(open - before) / sessions / 1024;
  };
  const double bare_kib = anchor_kib(bare, anchor);
  const double floor_kib = anchor_kib(floor, floored);

  Figures core_time, bare_time, floor_time;
  double core_cpu = 0, bare_cpu = 0, floor_cpu = 0;
  auto timed_round = [&](Child& child, const Server& server, Figures& time, double& cpu) {
    const double before = child.cpu();
    time.keep_best(round_of(io, server, sessions, false));
    cpu += child.cpu() - before;
  };
  for (int r = 0; r < rounds; ++r) {
    timed_round(bare, anchor, bare_time, bare_cpu);
    timed_round(floor, floored, floor_time, floor_cpu);
    timed_round(core, ours, core_time, core_cpu);
  }
  const double turns = static_cast<double>(rounds) * sessions;

  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  const double core_kib = static_cast<double>(core_open - core_before) / sessions / 1024;
  std::error_code no_size;
  const auto saved_bytes = std::filesystem::file_size(work / "floor-session.json", no_size);
  std::printf("%d sessions at once, each a 5-step tool turn (4 \"ls\" calls, then the reply): POST /api/chat, then the\n"
              "turn's event stream read to \"done\" over loopback; the bare anchor is the platform server sending the\n"
              "same %zu frames (%zu bytes) after a POST. The floor is the bare anchor that also saves a %zu-byte\n"
              "session file as the store does (temporary file, fsync, rename), once before answering\n"
              "the POST and once before \"done\": a turn's two saves and nothing else of it. Servers on %d threads\n"
              "each, clients on 1; best of %d alternating rounds; load average %s\n",
              sessions, frames.size(), bytes, static_cast<std::size_t>(no_size ? 0 : saved_bytes), threads, rounds,
              load_average().c_str());
  std::printf("%-32s%12s%12s%12s%10s%12s%12s\n", "", "core", "bare", "added", "ratio", "floor", "floor/bare");
  auto row = [](const char* name, double ours, double bare, double floor, const char* unit) {
    std::printf("%-32s%9.2f %-2s%9.2f %-2s%9.2f %-2s%10.1f%9.2f %-2s%12.1f\n", name, ours, unit, bare, unit,
                ours - bare, unit, ours / bare, floor, unit, floor / bare);
  };
  row("wall time per turn, median", core_time.median * 1e3, bare_time.median * 1e3, floor_time.median * 1e3, "ms");
  row("wall time per turn, 90th pct", core_time.p90 * 1e3, bare_time.p90 * 1e3, floor_time.p90 * 1e3, "ms");
  row("server CPU per turn (mean)", core_cpu / turns * 1e3, bare_cpu / turns * 1e3, floor_cpu / turns * 1e3, "ms");
  row("memory per open stream", core_kib, bare_kib, floor_kib, "KiB");
  if (core_time.frames != frames.size()) {
    std::printf("note: the core's streams held up to %zu frames, the warm turn's %zu\n", core_time.frames, frames.size());
  }
  if (core_time.late > 0) {
    std::printf("note: %d of %d streams opened after their turn had settled (their clients read the saved reply)\n",
                core_time.late, sessions * rounds);
  }
  std::fflush(stdout);
  return growth_rounds > 0 ? grow(io, core, ours, chats, growth_rounds) : 0;
}

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "core" && argc >= 7) {
    return serve_core(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      std::vector<std::string>(argv + 7, argv + argc), std::atoi(argv[6]));
  }
  if (mode == "bare" && argc == 4) return serve_bare(argv[2], std::atoi(argv[3]), {}, {});
  if (mode == "floor" && argc == 6) return serve_bare(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  return drive(flag(argc, argv, "--sessions", 100), flag(argc, argv, "--rounds", 3), flag(argc, argv, "--threads", 2),
               flag(argc, argv, "--growth-rounds", 5));
}
