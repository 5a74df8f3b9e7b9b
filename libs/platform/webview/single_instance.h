// One running program per user: the first start holds a lock in a private
// folder and listens on a Unix socket beside it; a later start finds the
// lock taken, knocks on the socket and ends. A knock only ever means "show
// yourself": nothing it sends is read, and a peer of another user is turned
// away. Both descriptors are close-on-exec, so a restarted program does not
// inherit them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/webview/window.h"

namespace veltrani::webview {

class SingleInstance {
 public:
  // The guard when this is the first start; none when a running program
  // took the start over. `folder` is created 0700 and must be ours.
  static std::expected<std::optional<SingleInstance>, Error> acquire(const std::filesystem::path& folder);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  int listen_fd() const { return listen_fd_; }
  // Takes one waiting knock; true when it came from this user.
  bool accept_one();

 private:
  SingleInstance(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace veltrani::webview
