#include "platform/webview/single_instance.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace veltrani::webview {

namespace {

Error sys_error(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

std::expected<sockaddr_un, Error> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected(Error{"the instance socket path is too long: " + p});
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

std::expected<void, Error> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("cannot create " + folder.string()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(sys_error("cannot inspect " + folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected(Error{folder.string() + " is not a folder of this user"});
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(sys_error("cannot narrow " + folder.string()));
  }
  return {};
}

// True once a knock was delivered.
bool knock(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, "focus\n", 6, MSG_NOSIGNAL) == 6;
  ::close(fd);
  return sent;
}

}  // namespace

std::expected<std::optional<SingleInstance>, Error> SingleInstance::acquire(const std::filesystem::path& folder) {
  if (auto ok = private_folder(folder); !ok) return std::unexpected(ok.error());
  auto addr = socket_address(folder / "instance.sock");
  if (!addr) return std::unexpected(addr.error());
  auto lock_path = folder / "instance.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(sys_error("cannot open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return std::unexpected(sys_error("cannot lock " + lock_path.string()));
    }
    // The running program may still be binding its socket.
    for (int i = 0; i < 50; ++i) {
      if (knock(*addr)) return std::optional<SingleInstance>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected(Error{"a running Veltrani holds " + lock_path.string() + " but does not answer"});
  }
  ::unlink(addr->sun_path);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    Error e = sys_error("cannot listen on " + std::string(addr->sun_path));
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(e);
  }
  return std::optional<SingleInstance>(SingleInstance(lock_fd, listen_fd));
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)), listen_fd_(std::exchange(other.listen_fd_, -1)) {}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  bool ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
  ::close(fd);
  return ours;
}

}  // namespace veltrani::webview
