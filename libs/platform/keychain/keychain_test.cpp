// The client without a working keyring: no bus, a dead bus, a bus that
// never answers, and attributes that must never reach the bus. The
// behaviour against a real keyring is in real/.
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

// glib, gio, gobject and libsecret are not built with ThreadSanitizer: the
// atomics they synchronise with are invisible to it, so it reports races
// inside them that are not there. Only stacks through those libraries are
// silenced.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n"
         "race:libgcrypt.so\n";
}

namespace veltrani::platform::keychain {
namespace {

using namespace std::chrono_literals;

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class KeychainWithoutKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  EnvGuard bus_{"DBUS_SESSION_BUS_ADDRESS"};
  EnvGuard runtime_{"XDG_RUNTIME_DIR"};
};

// Every operation must give up the same way, whichever it is.
template <typename F>
void expect_each_operation(const Client& client, F&& check) {
  check(client.get("io.veltrani.app", "probe/startup").error());
  check(client.set("io.veltrani.app", "probe/startup", "v").error());
  check(client.remove("io.veltrani.app", "probe/startup").error());
}

TEST_F(KeychainWithoutKeyring, NoSessionBusFailsAtOnce) {
  EXPECT_FALSE(session_bus_configured());
  auto start = std::chrono::steady_clock::now();
  expect_each_operation(Client{}, [](const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::PlatformFailure);
    EXPECT_NE(e.message.find("no D-Bus session bus"), std::string::npos) << e.message;
  });
  // A headless server must not sit out a connection time-out at boot.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(KeychainWithoutKeyring, UserBusSocketCountsAsConfigured) {
  auto dir = std::filesystem::temp_directory_path() / ("veltrani-kc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_FALSE(session_bus_configured()) << "a folder without the socket is no bus";

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "bus").string();
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(session_bus_configured());
  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST_F(KeychainWithoutKeyring, DeadBusIsAPlatformFailure) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrani-no-bus", 1);
  expect_each_operation(Client{}, [](const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::PlatformFailure);
    EXPECT_FALSE(e.message.empty());
  });
}

// A bus that accepts the connection and then says nothing: only the
// time-out can end the wait.
TEST_F(KeychainWithoutKeyring, SilentBusTimesOut) {
  auto path = std::filesystem::temp_directory_path() / ("veltrani-silent-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);

  Client client(Options{.timeout = 300ms});
  auto got = client.get("io.veltrani.app", "api-key/ANTHROPIC_API_KEY");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::PlatformFailure);
  EXPECT_EQ(got.error().message, "the Secret Service did not answer within 300 ms");
  ::close(listener);
  std::filesystem::remove(path);
}

TEST_F(KeychainWithoutKeyring, AttributesTheBusCannotCarryAreRefused) {
  // Configured but never reached: the check comes first.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrani-no-bus", 1);
  struct Case {
    std::string service, account, attribute, reason;
  };
  const Case cases[] = {
      {"io.veltrani.app", std::string("api-key/A\0B", 11), "account", "it holds a NUL byte"},
      {"io.veltrani.app", "api-key/\xff\xfe", "account", "it is not UTF-8"},
      {"io.\xc3veltrani", "probe/startup", "service", "it is not UTF-8"},
  };
  Client client;
  for (const auto& c : cases) {
    auto check = [&](const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::InvalidAttribute);
      EXPECT_EQ(e.attribute, c.attribute);
      EXPECT_EQ(e.message, c.reason);
    };
    check(client.get(c.service, c.account).error());
    check(client.set(c.service, c.account, "v").error());
    check(client.remove(c.service, c.account).error());
  }
}

}  // namespace
}  // namespace veltrani::platform::keychain
