/*
 * Checks that a connection accepted by the listener carries the close-on-exec flag. A plain client
 * socket connects to a free loopback port, and the test then searches this process's own
 * descriptors for the accepted end, since Stream does not expose its descriptor. It relies on
 * Linux's /proc.
 */
#include "platform/tcp/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"

namespace veltrani::tcp {
namespace {

// This process's socket whose peer is the loopback port `peer`; -1 when
// there is none.
int socket_with_peer(std::uint16_t peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t n = sizeof a;
    // Descriptors that are not connected sockets make getpeername fail and are passed over,
    // including the one the directory walk itself holds open.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == peer) {
      return fd;
    }
  }
  return -1;
}

TEST(Listener, AcceptedConnectionsAreClosedOnExec) {
  rt::Runtime runtime{1, 1};
  auto listener = Listener::bind(runtime.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->local_port().value());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so this blocking call returns
  // before accept runs.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in own{};
  socklen_t n = sizeof own;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &n);

  auto accepted = runtime.block_on(listener->accept());
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // The client's own port is the peer port seen from the accepted end, which tells the two sockets
  // apart.
  const int server_end = socket_with_peer(ntohs(own.sin_port));
  ASSERT_GE(server_end, 0) << "the listener's end of the connection was not found";
  EXPECT_NE(::fcntl(server_end, F_GETFD) & FD_CLOEXEC, 0) << "an accepted connection survives exec";
  accepted->shutdown_and_close();
  ::close(client);
}

}  // namespace
}  // namespace veltrani::tcp
