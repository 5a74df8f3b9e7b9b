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
//   {"control": SUBTYPE, ...}   read stdin up to the host's control request
//                               of SUBTYPE and answer it: "success" (default
//                               true) and "response" (the payload)
//   {"read_user": true}         read stdin up to the next user message
//   {"call": {"name", "id", "arguments"}}
//                               make that tools/call on the turn's MCP
//                               server (from "--mcp-config") in the
//                               background; "id" goes in "_meta"
//   {"read_until": TYPE, "save": PATH}
//                               read stdin up to a line of that "type" and
//                               write it to PATH
//   {"raise": SIGNAL}           end by that signal
//   {"await_calls": N, "save": PATH}
//                               wait until N calls have their answers and
//                               write them, as a JSON array, to PATH
// Without an "exit" step the program ends with 0; a missing entry ends at
// once, printing nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// The turn's MCP server, as "--mcp-config" names it.
struct Server {
  int port = 0;
  std::string authorization;
};

Server server_of(const std::vector<std::string>& args) {
  Server s;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--mcp-config") continue;
    std::ifstream in(args[i + 1]);
    std::stringstream text;
    text << in.rdbuf();
    auto config = veltrani::core::parse_json(text.str());
    if (!config) break;
    const Json& entry = (*config)["mcpServers"]["veltrani"];
    std::string url = entry["url"].get<std::string>();
    s.port = std::stoi(url.substr(url.rfind(':') + 1));
    s.authorization = entry["headers"]["Authorization"].get<std::string>();
  }
  return s;
}

// One HTTP/1.1 POST to "/mcp" on loopback: the whole answer (head and body)
// as it came, the connection closed by the server after it.
std::string post(const Server& server, const std::string& body, const std::string& session) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                        "\r\nConnection: close\r\nAuthorization: " + server.authorization +
                        "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
  if (!session.empty()) request += "Mcp-Session-Id: " + session + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  write_all(fd, request);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The body of an answer, its chunks joined when it came chunked.
std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  std::string head = answer.substr(0, at);
  std::string body = answer.substr(at + 4);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") == std::string::npos) return body;
  std::string joined;
  std::size_t pos = 0;
  for (;;) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    joined += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return joined;
}

// The calls made in the background and their answers.
struct Calls {
  std::mutex mu;
  std::condition_variable changed;
  std::string session;
  bool session_open = false;
  Json answers = Json::array();
  std::vector<std::thread> threads;
};

void make_call(const Server& server, Calls& calls, Json call) {
  std::string session;
  {
    std::unique_lock lock(calls.mu);
    if (!calls.session_open) {
      std::string answer = post(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fake","version":"0"}}})", "");
      std::string lower = answer;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("mcp-session-id: ");
      if (at != std::string::npos) calls.session = answer.substr(at + 16, answer.find("\r\n", at) - at - 16);
      calls.session_open = true;
    }
    session = calls.session;
  }
  Json params{{"name", call["name"]}, {"arguments", call.value("arguments", Json::object())}};
  if (call.contains("id")) params["_meta"] = Json{{"claudecode/toolUseId", call["id"]}, {"progressToken", 1}};
  Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
  std::string body = body_of(post(server, dump(request), session));
  auto parsed = veltrani::core::parse_json(body);
  std::lock_guard lock(calls.mu);
  calls.answers.push_back(parsed ? *parsed : Json(body));
  calls.changed.notify_all();
}

// Reads stdin lines until one for which `wanted` holds.
bool read_until(const std::function<bool(const Json&)>& wanted, Json* found) {
  for (;;) {
    std::string line;
    if (!read_line(&line)) return false;
    auto parsed = veltrani::core::parse_json(line);
    if (parsed && wanted(*parsed)) {
      if (found) *found = *parsed;
      return true;
    }
  }
}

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
  const Server server = server_of(args);
  Calls calls;
  for (const auto& step : (*scenario)[entry]) {
    if (step.contains("control")) {
      const std::string subtype = step["control"].get<std::string>();
      Json request;
      if (!read_until([&](const Json& v) {
            return v.value("type", "") == "control_request" && v.contains("request") &&
                   v["request"].value("subtype", "") == subtype;
          }, &request)) {
        ::_exit(0);
      }
      const bool success = step.value("success", true);
      Json response{{"subtype", success ? "success" : "error"}, {"request_id", request["request_id"]}};
      if (step.contains("response")) response["response"] = step["response"];
      if (!success) response["error"] = "refused";
      write_all(1, dump(Json{{"type", "control_response"}, {"response", response}}) + "\n");
    } else if (step.contains("read_until")) {
      const std::string type = step["read_until"].get<std::string>();
      Json line;
      if (!read_until([&](const Json& v) { return v.value("type", "") == type; }, &line)) ::_exit(0);
      if (step.contains("save")) std::ofstream(step["save"].get<std::string>()) << dump(line);
    } else if (step.contains("raise")) {
      ::signal(step["raise"].get<int>(), SIG_DFL);
      ::raise(step["raise"].get<int>());
    } else if (step.contains("read_user")) {
      if (!read_until([](const Json& v) { return v.value("type", "") == "user"; }, nullptr)) ::_exit(0);
    } else if (step.contains("call")) {
      calls.threads.emplace_back(make_call, server, std::ref(calls), step["call"]);
    } else if (step.contains("await_calls")) {
      std::unique_lock lock(calls.mu);
      const std::size_t n = step["await_calls"].get<std::size_t>();
      calls.changed.wait(lock, [&] { return calls.answers.size() >= n; });
      if (step.contains("save")) std::ofstream(step["save"].get<std::string>()) << dump(calls.answers);
    } else if (step.contains("out")) {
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
      ::_exit(step["exit"].get<int>());
    }
  }
  // Calls still held are given up with the program.
  ::_exit(0);
}
