/*
 * Answers HTTP requests over plain sockets, with one thread that accepts connections and one more
 * for each connection. A worker reads the request head, records it, picks a page from the table,
 * the fallback or a built-in 404, sends it and closes. One mutex guards the pages, the fallback,
 * the records and the worker list. The destructor wakes the accepting thread through a pipe and
 * joins it first, then joins the workers.
 */
#include "fakes/web_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace veltrani::fakes {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// `send` may take only part of the bytes, so this loops over the rest. MSG_NOSIGNAL turns a client
// that has gone away into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the blank line and ignores any body. A silence of 10 seconds, a closed connection,
// more than 1 MiB or a request line without two spaces gives nullopt.
std::optional<RecordedRequest> read_request(int fd) {
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > (1 << 20)) return std::nullopt;
  }
  RecordedRequest r;
  std::string_view head(data.data(), data.find("\r\n\r\n"));
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from 4:
  // "/a?b=1".
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    // `head` stops before the blank line, so the last header has no line end after it.
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  return r;
}

}  // namespace

Page html_page(std::string body, int status) {
  Page p;
  p.status = status;
  p.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  p.body = std::move(body);
  return p;
}

Page redirect_page(int status, std::string location) {
  Page p;
  p.status = status;
  p.headers = {{"Location", std::move(location)}};
  p.body = "moved";
  return p;
}

struct WebSite::Impl {
  std::string address;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread thread;
  // Set before the pipe is written, so the accepting thread sees it or the pipe when it wakes.
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::map<std::string, Page> pages;
  std::function<Page(const RecordedRequest&)> fallback;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> workers;

  void serve(int fd) {
    auto request = read_request(fd);
    if (!request) {
      ::close(fd);
      return;
    }
    Page page;
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer goes out, so a client that has its response will find the
      // request in `requests`.
      requests.push_back(*request);
      auto it = pages.find(request->target);
      if (it != pages.end()) {
        page = it->second;
      } else if (fallback) {
        // The handler runs with `mutex` held, so it must not call `set`, `set_fallback` or
        // `requests` on this site.
        auto handler = fallback;
        page = handler(*request);
      } else {
        page.status = 404;
        page.body = "no such page";
      }
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", page.status, reason(page.status));
    for (const auto& [n, v] : page.headers) head += n + ": " + v + "\r\n";
    // A claimed length wins over `declare_length`. Claiming 10 for a body of 5 bytes makes the
    // connection end 5 bytes early for the client.
    if (page.claimed_length) {
      head += fmt::format("Content-Length: {}\r\n", *page.claimed_length);
    } else if (page.declare_length) {
      head += fmt::format("Content-Length: {}\r\n", page.body.size());
    }
    head += "Connection: close\r\n\r\n";
    if (send_all(fd, head)) send_all(fd, page.body);
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    // Closing with unread input can reset the connection and lose the end of the response. Each
    // wait lasts at most 2 seconds.
    while (::poll(&p, 1, 2'000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // No timeout is needed, since a byte in the wake pipe ends the wait.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents || stopping) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

WebSite::WebSite(std::string address, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, impl_->address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    // `listener` is still -1 here, which is what `ok` reports, and no thread has been started.
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->listener = fd;
  // With port 0 the system picks one, so the real number is read back from the socket.
  impl_->port = ntohs(a.sin_port);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) return;
  // The thread holds a plain pointer, so it must be joined before `impl_` is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

WebSite::~WebSite() {
  if (impl_->thread.joinable()) {
    impl_->stopping = true;
    char c = 1;
    (void)::write(impl_->wake[1], &c, 1);
    impl_->thread.join();
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // No workers can be added now. They are joined outside the lock because `serve` takes it.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  for (int fd : {impl_->listener, impl_->wake[0], impl_->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool WebSite::ok() const { return impl_->listener >= 0; }
std::uint16_t WebSite::port() const { return impl_->port; }
const std::string& WebSite::address() const { return impl_->address; }
std::string WebSite::base_url() const { return fmt::format("http://{}:{}", impl_->address, impl_->port); }

void WebSite::set(std::string target, Page page) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[std::move(target)] = std::move(page);
}

void WebSite::set_fallback(std::function<Page(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> WebSite::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace veltrani::fakes
