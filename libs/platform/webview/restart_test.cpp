// The restart after the exit path: the fresh program must find every lock,
// port and guard of the old one released, even descriptors that their
// owner opened without close-on-exec (as libraries and helpers may).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/webview/app.h"
#include "platform/webview/single_instance.h"

namespace veltrani::webview {
namespace {

constexpr const char* kLock = "VELTRANI_TEST_RESTART_LOCK";
constexpr const char* kFolder = "VELTRANI_TEST_RESTART_FOLDER";
constexpr const char* kPort = "VELTRANI_TEST_RESTART_PORT";

int listen_on(std::uint16_t port, bool cloexec) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(Restart, TheFreshProgramFindsTheLocksPortAndGuardFree) {
  std::string t = (std::filesystem::temp_directory_path() / "veltrani-restart-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(t.data());
  const std::string lock = (dir / ".serve.lock").string();
  const std::string folder = (dir / "io.veltrani.app").string();

  pid_t child = ::fork();
  if (child == 0) {
    // The old program: a data-folder lock and a listening port whose
    // descriptors would survive an exec, and the instance guard.
    int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) ::_exit(10);
    int port = listen_on(0, false);
    if (port < 0) ::_exit(11);
    auto guard = SingleInstance::acquire(folder);
    if (!guard || !*guard) ::_exit(12);
    ::setenv(kLock, lock.c_str(), 1);
    ::setenv(kFolder, folder.c_str(), 1);
    ::setenv(kPort, std::to_string(port_of(port)).c_str(), 1);
    // The checks run in the set-up, before this test would run again.
    restart_process({"--gtest_filter=Restart.TheFreshProgramFindsTheLocksPortAndGuardFree"});
    ::_exit(13);  // the restart failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 20-22: the restarted image found the lock, the port or the guard held;
  // 10-13: the first life failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
}

// The restarted image, started by the test above with the environment it
// set: checks what the old one held and ends with the verdict before any
// test runs (20: lock held, 21: port taken, 22: guard held).
class SecondLife : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* lock = std::getenv(kLock);
    const char* folder = std::getenv(kFolder);
    const char* port = std::getenv(kPort);
    if (!lock || !folder || !port) return;
    int fd = ::open(lock, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(20);
    if (listen_on(static_cast<std::uint16_t>(std::stoi(port)), true) < 0) ::_exit(21);
    auto guard = SingleInstance::acquire(folder);
    if (!guard || !*guard) ::_exit(22);
    ::_exit(0);
  }
};

::testing::Environment* const second_life = ::testing::AddGlobalTestEnvironment(new SecondLife);

}  // namespace
}  // namespace veltrani::webview
