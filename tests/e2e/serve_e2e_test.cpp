// The headless server program as a whole: started as a child process on a
// temporary data folder, spoken to over loopback, stopped with a signal.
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

#include "platform/http/test_support.h"
#include "platform/http/test_tls.h"

namespace {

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
  explicit Program(const std::vector<std::string>& args, const std::filesystem::path& home) {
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

// A port nobody listens on at this moment.
std::uint16_t free_port() {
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
std::pair<int, std::string> http_get(std::uint16_t port, const std::string& path, const std::string& bearer) {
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

// The token line of an --add-device report.
std::string token_of(const std::string& report) {
  auto at = report.find("\n\n  ");
  return at == std::string::npos ? "" : report.substr(at + 4, 68);
}

class ServeProgram : public ::testing::Test {
 protected:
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

const std::string kUsage =
    "usage: veltrani --serve [--port 8700] [--host 0.0.0.0] [--data-dir <path>] [--tls-cert <pem> --tls-key <pem>]\n"
    "       veltrani --serve --add-device <name> | --list-devices | --revoke-device <name>";

TEST_F(ServeProgram, UsageErrorsExitWith2AndTheirText) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--port", "0"}, "--port must be a number from 1 to 65535, not \"0\"\n"},
      {{"--bogus"}, "unknown option \"--bogus\" for --serve\n" + kUsage + "\n"},
      {{"--serve", "--host"}, "--host needs a value\n" + kUsage + "\n"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together\n"},
      {{"--list-devices", "--add-device", "x"}, "give at most one of --add-device, --list-devices, --revoke-device\n" + kUsage + "\n"},
  };
  for (const auto& c : cases) {
    auto [code, program] = run(c.args);
    EXPECT_EQ(code, 2) << c.args[0];
    EXPECT_EQ(program->err(), c.err) << c.args[0];
    EXPECT_EQ(program->out(), "") << c.args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data")) << "nothing is made on disk";
}

TEST_F(ServeProgram, ServesDevicesOnItsRemoteAddressAndStopsOnSigterm) {
  std::uint16_t port = free_port();
  Program server(with_data({"--host", "127.0.0.1", "--port", std::to_string(port)}), home.path());
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.out() << server.err();
  const std::string banner = "Veltrani server 1.0.1 listening at http://127.0.0.1:" + std::to_string(port) + "\n"
                             "  data dir:  " + data.path().string() + "\n"
                             "  transport: plain HTTP (private network only)\n"
                             "  devices:   0 (add one: veltrani --serve --add-device <name>)\n"
                             "  stop:      Ctrl-C\n";
  EXPECT_NE(server.out().find(banner), std::string::npos) << server.out();
  EXPECT_EQ(http_get(port, "/api/remote/hello", "").second, R"({"app":"veltrani","version":"1.0.1","apiCompat":1})");

  // A device added beside the running server: the server takes its token
  // on the remote address and refuses a wrong one.
  auto [added_code, added] = run(with_data({"--add-device", "Phone"}));
  ASSERT_EQ(added_code, 0) << added->out();
  std::string token = token_of(added->out());
  ASSERT_EQ(token.size(), 68u) << added->out();
  std::pair<int, std::string> accepted;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    accepted = http_get(port, "/api/unknown", token);
  } while (accepted.first == 401 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(accepted.first, 404);
  EXPECT_EQ(accepted.second, "no static assets configured");
  EXPECT_EQ(http_get(port, "/api/unknown", "vlt_" + std::string(64, '0')).first, 401);

  auto [list_code, listed] = run(with_data({"--list-devices"}));
  EXPECT_EQ(list_code, 0);
  EXPECT_TRUE(listed->out().starts_with("Phone\tcreated ")) << listed->out();
  auto [revoke_code, revoked] = run(with_data({"--revoke-device", "phone"}));
  EXPECT_EQ(revoke_code, 0);
  EXPECT_EQ(revoked->out(), "Revoked device \"Phone\". Its token no longer works.\n");
  deadline = std::chrono::steady_clock::now() + 10s;
  while (http_get(port, "/api/unknown", token).first != 401 && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(http_get(port, "/api/unknown", token).first, 401);

  // A second server on the same folder touches nothing and says why.
  auto [second_code, second] = run(with_data({"--host", "127.0.0.1", "--port", std::to_string(free_port())}));
  EXPECT_EQ(second_code, 1);
  EXPECT_EQ(second->err(), "Veltrani could not serve: another Veltrani (a running server or the app) is already using " +
                               data.path().string() + "\n");

  auto started = std::chrono::steady_clock::now();
  server.signal(SIGTERM);
  auto code = server.wait(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(server.out().find("stopping"), std::string::npos);
  EXPECT_EQ(http_get(port, "/api/remote/hello", "").first, 0) << "nothing listens any more";
  EXPECT_FALSE(std::filesystem::exists(data.path() / "remote-listener.json")) << "the headless start is not remembered";
}

TEST_F(ServeProgram, ServesHttpsWithTheGivenFilesAndStopsOnCtrlC) {
  auto cert = veltrani::http::testing::make_test_cert();
  const auto cert_file = home.path() / "cert.pem", key_file = home.path() / "key.pem";
  std::ofstream(cert_file) << cert.cert_pem;
  std::ofstream(key_file) << cert.key_pem;
  const std::string port = std::to_string(free_port());

  Program server(with_data({"--host", "127.0.0.1", "--port", port, "--tls-cert", cert_file.string(), "--tls-key",
                            key_file.string()}),
                 home.path());
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.out() << server.err();
  EXPECT_NE(server.out().find("Veltrani server 1.0.1 listening at https://127.0.0.1:" + port + "\n"), std::string::npos)
      << server.out();
  EXPECT_NE(server.out().find("  transport: HTTPS (TLS)\n"), std::string::npos) << server.out();
  auto hello = veltrani::http::testing::https_exchange(
      static_cast<std::uint16_t>(std::stoi(port)), cert.cert_pem,
      "GET /api/remote/hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(hello.ends_with(R"({"app":"veltrani","version":"1.0.1","apiCompat":1})")) << hello;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(15s), 0);

  // Files that cannot serve refuse the start before anything listens.
  auto [code, refused] = run(with_data({"--host", "127.0.0.1", "--port", port, "--tls-cert", key_file.string(),
                                        "--tls-key", key_file.string()}));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(refused->err(), "Veltrani could not serve: could not read the TLS certificate " + key_file.string() +
                                ": no PEM certificate found\n");
}

TEST_F(ServeProgram, RefusedStartsExitWith1AndLeaveNothingListening) {
  auto [code, program] = run(with_data({"--host", "203.0.113.7", "--port", std::to_string(free_port())}));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(program->err(),
            "Veltrani could not serve: refusing to serve plain HTTP on 203.0.113.7: it is not a private address. "
            "Plain HTTP is allowed only on private networks (LAN, Tailscale, localhost); give --tls-cert and "
            "--tls-key to serve HTTPS on a public address\n");

  // A port another program holds.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  auto [again, second] = run(with_data({"--host", "127.0.0.1", "--port", port}));
  ::close(taken);
  EXPECT_EQ(again, 1) << "the lock was released: the next failure is the port's";
  EXPECT_EQ(second->err(),
            "Veltrani could not serve: could not listen on 127.0.0.1:" + port + ": Address already in use\n");

  auto [device_code, device] = run(with_data({"--add-device", ""}));
  EXPECT_EQ(device_code, 1);
  EXPECT_EQ(device->out(), "a device name is required\n");
}

TEST_F(ServeProgram, WithoutADataFolderOptionItUsesTheUsersDataFolder) {
  auto [code, program] = run({"--list-devices"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(program->out(), "No devices. Add one with: veltrani --serve --add-device <name>\n");
  auto [added, _] = run({"--add-device", "Laptop"});
  EXPECT_EQ(added, 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "veltrani" / "remote-devices.json"));
}

}  // namespace
