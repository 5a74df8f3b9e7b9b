// The programs as child processes for whole-program tests: a scratch
// folder, a running program with its output in pipes, loopback requests,
// and the fixture that runs the headless server on a temporary data folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "fakes/scripted_server.h"
#include "platform/http/testing/test_support.h"
#include <memory>
#include <utility>

namespace veltrani::e2e {

using namespace std::chrono_literals;

class Scratch {
 public:
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "veltrani-e2e-XXXXXX").string();
    path_ = ::mkdtemp(templ.data()) ? std::filesystem::path(templ) : std::filesystem::path();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program running with its standard output and error in pipes.
class Program {
 public:
  // `env` is set in the child after the machine's own settings are cleared.
  explicit Program(const std::vector<std::string>& args, const std::filesystem::path& home,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int out[2], err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string program = VELTRANI_SERVE_BIN;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      // A home of its own: no user data folder or keyring of the machine.
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::unsetenv("VELTRANI_UI_DIST");
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until `marker` appears (or the time runs out).
  bool read_until(std::string_view marker, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find(marker) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit code once the program ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(std::chrono::steady_clock::now() + 20ms);
    }
    while (pump(std::chrono::steady_clock::now() + 200ms)) {
    }
    return status_;
  }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Reads what is there on either pipe; false when nothing came in time.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    bool got = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
  std::optional<int> status_;
};

// An outside program run to its end: its exit code (-1 when it did not end
// normally) and what it printed on either stream.
struct Ran {
  int code = -1;
  std::string out, err;
};

inline Ran run_tool(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? ran.out : ran.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

struct CurlReply {
  int status = 0;  // 0 when curl itself failed
  std::string body;
  std::string log;  // curl's own report (--verbose)
};

// One curl run; its output is the body, then a line with the status code.
inline CurlReply curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "--silent", "--show-error", "--max-time", "60", "--write-out", "\n%{http_code}"});
  Ran ran = run_tool(args);
  if (ran.code != 0) return {0, ran.out, ran.err};
  auto eol = ran.out.rfind('\n');
  return {std::stoi(ran.out.substr(eol + 1)), ran.out.substr(0, eol), ran.err};
}

// A port nobody listens on at this moment.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The status and body of one GET on 127.0.0.1.
inline std::pair<int, std::string> http_get(std::uint16_t port, const std::string& path, const std::string& bearer) {
  auto socket = veltrani::http::testing::connect_to(port);
  if (socket.fd() < 0) return {0, ""};
  std::string request = "GET " + path + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n";
  if (!bearer.empty()) request += "authorization: Bearer " + bearer + "\r\n";
  socket.write_all(request + "\r\n");
  std::string reply;
  while (socket.wait_readable(10s)) {
    char buf[4096];
    ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.size() < 12) return {0, reply};
  auto body = reply.find("\r\n\r\n");
  return {std::stoi(reply.substr(9, 3)), body == std::string::npos ? "" : reply.substr(body + 4)};
}

// One request on 127.0.0.1 with the bearer token; the whole raw reply, read
// to the close. A body goes as JSON; a request other than GET always says
// its length (an empty POST too).
inline std::string exchange(std::uint16_t port, const std::string& method, const std::string& path,
                            const std::string& token, const std::string& body = "") {
  using namespace std::chrono_literals;
  auto socket = veltrani::http::testing::connect_to(port);
  std::string request = method + " " + path + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: Bearer " +
                        token + "\r\n";
  if (!body.empty()) request += "content-type: application/json\r\n";
  if (!body.empty() || method != "GET") request += "content-length: " + std::to_string(body.size()) + "\r\n";
  socket.write_all(request + "\r\n" + body);
  std::string reply;
  while (socket.wait_readable(30s)) {
    char buf[4096];
    ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

// What follows the head of a raw reply.
inline std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The requests a model fake saw, without the background ones: a served
// session is named by the cheap model after the tutor's first reply, and its
// subject is guessed from the first message beside the turn, so a fake that
// plays any tier may see those requests as well.
inline std::vector<veltrani::fakes::RecordedRequest> without_background(
    std::vector<veltrani::fakes::RecordedRequest> requests) {
  std::erase_if(requests, [](const auto& r) {
    return r.body.find("You name learning sessions.") != std::string::npos ||
           r.body.find("You sort learning sessions") != std::string::npos;
  });
  return requests;
}

// The needle of the subject request, for a fake's standing answer.
inline constexpr std::string_view kSubjectPrompt = "You sort learning sessions";

// A textbook list fetched just now, as the core keeps it, so that a served
// program never asks the real textbook service.
inline void fresh_book_list(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(data_dir / "openstax-books.json")
      << R"({"fetchedAt":)" << now
      << R"(,"books":[{"id":"osbooks-college-physics","title":"College Physics"},{"id":"osbooks-biology-2e","title":"Biology 2e"}]})";
}

// The token line of an --add-device report.
inline std::string token_of(const std::string& report) {
  auto at = report.find("\n\n  ");
  return at == std::string::npos ? "" : report.substr(at + 4, 68);
}

class ServeProgram : public ::testing::Test {
 protected:
  ServeProgram() { fresh_book_list(data.path()); }
  std::vector<std::string> with_data(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data.path().string()});
    return args;
  }
  // Runs a command to its end.
  std::pair<int, Program*> run(std::vector<std::string> args) {
    programs.push_back(std::make_unique<Program>(args, home.path()));
    auto code = programs.back()->wait(60s);
    return {code.value_or(-1), programs.back().get()};
  }

  Scratch home, data;
  std::vector<std::unique_ptr<Program>> programs;
};

// The server running on 127.0.0.1 with one device, spoken to with curl.
class RunningServer : public ServeProgram {
 protected:
  // Adds the device "Tester" and starts the server with `env`; false (with
  // a failure reported) when it does not come up.
  bool start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto [added_code, added] = run(with_data({"--add-device", "Tester"}));
    EXPECT_EQ(added_code, 0) << added->out();
    token = token_of(added->out());
    port = free_port();
    server = std::make_unique<Program>(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path(), env);
    bool up = server->read_until("  stop:      Ctrl-C\n");
    EXPECT_TRUE(up) << server->out() << server->err();
    return up && token.size() == 68;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // `method` on `path` with the device's token; `extra` goes before the URL.
  CurlReply call(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--request", method, "--header", "authorization: Bearer " + token};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(std::move(args));
  }

  std::string token;
  std::uint16_t port = 0;
  std::unique_ptr<Program> server;
};

}  // namespace veltrani::e2e
