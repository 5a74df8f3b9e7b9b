// The headless server program as a whole: started as a child process on a
// temporary data folder, spoken to over loopback, stopped with a signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program.h"

namespace {

using namespace veltrani::e2e;
using namespace std::chrono_literals;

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
                             "  devices:   0 (add one: " + std::string(VELTRANI_SERVE_BIN) + " --add-device <name>)\n"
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
