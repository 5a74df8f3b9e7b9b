// A stand-in for the Claude Code program in tests: it plays a scenario read
// from the JSON file named by VELTRANI_FAKE_CLI_SCENARIO (a variable the
// bridge's cleaned environment passes on). Native, so that it starts in
// milliseconds even on a busy machine, where the bridge's 5-second probes
// must not time out by accident.
//
// The scenario holds one entry per way the program is started: "version"
// for "--version", "auth" for "auth status --json", "turn" for any other
// start (the stream-JSON mode of a turn). Each is a list of steps, in order:
//   {"out": TEXT, "repeat": N}  write TEXT (N times) to stdout
//   {"out_hex": HEX}            write raw bytes to stdout (not UTF-8, say)
//   {"err": TEXT}               write TEXT to stderr
//   {"read_line": true}         read one line of stdin
//   {"echo_stdin": true}        copy stdin to stdout until stdin ends
//   {"sleep": SECONDS}
//   {"ignore_sigterm": true}    from now on SIGTERM does nothing
//   {"record": PATH}            write {"args", "cwd", "env"} as JSON to PATH
//   {"exit": CODE}              end now with CODE
// Without an "exit" step the program ends with 0; a missing entry ends at
// once, printing nothing.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace {

using veltrani::core::Json;

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One line of stdin, read byte by byte so that nothing after it is taken.
bool read_line(std::string* line) {
  char c;
  bool any = false;
  while (::read(0, &c, 1) == 1) {
    any = true;
    if (c == '\n') return true;
    if (line) *line += c;
  }
  return any;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

int main(int argc, char** argv) {
  const char* path = ::getenv("VELTRANI_FAKE_CLI_SCENARIO");
  if (!path) return 90;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto scenario = veltrani::core::parse_json(text.str());
  if (!scenario) return 91;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* entry = "turn";
  if (args == std::vector<std::string>{"--version"}) entry = "version";
  if (args == std::vector<std::string>{"auth", "status", "--json"}) entry = "auth";
  if (!scenario->contains(entry)) return 0;
  for (const auto& step : (*scenario)[entry]) {
    if (step.contains("out")) {
      std::string piece = step["out"].get<std::string>();
      std::size_t repeat = step.value("repeat", std::size_t{1});
      std::string all;
      all.reserve(piece.size() * repeat);
      for (std::size_t i = 0; i < repeat; ++i) all += piece;
      write_all(1, all);
    } else if (step.contains("out_hex")) {
      write_all(1, from_hex(step["out_hex"].get<std::string>()));
    } else if (step.contains("err")) {
      write_all(2, step["err"].get<std::string>());
    } else if (step.contains("read_line")) {
      read_line(nullptr);
    } else if (step.contains("echo_stdin")) {
      std::string line;
      while (read_line(&line)) {
        write_all(1, line + "\n");
        line.clear();
      }
    } else if (step.contains("sleep")) {
      std::this_thread::sleep_for(std::chrono::duration<double>(step["sleep"].get<double>()));
    } else if (step.contains("ignore_sigterm")) {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step.contains("record")) {
      Json env = Json::object();
      for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      }
      Json record{{"args", args}, {"cwd", std::filesystem::current_path().string()}, {"env", env}};
      std::ofstream(step["record"].get<std::string>()) << dump(record);
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  return 0;
}
