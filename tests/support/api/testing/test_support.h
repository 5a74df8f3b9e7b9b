// Test helpers of the core: a temporary data folder and a blocking HTTP/1.1
// client on raw sockets, so that tests see the bytes the core writes.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/events.h"
#include "api/routes/routes.h"
#include "core/random.h"
#include "core/testing/temp_dir.h"
#include "platform/http/testing/test_support.h"
#include "platform/rt/runtime.h"

// The sanitizers' count of heap bytes in use; absent from plain builds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace veltrani::api::testing {

// Heap bytes in use now, as the allocator the program runs on counts them.
inline std::int64_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
  }
  return static_cast<std::int64_t>(::mallinfo2().uordblks);
}

// The events a bus announces from the tap's making on, by wire name. The
// marker is an event the tap sends itself to know where "now" is, so it
// must be one the code under test never announces.
class EventTap {
 public:
  explicit EventTap(EventBus& bus, AppEvent marker = AppEvent::review_changed())
      : bus_(bus), receiver_(bus.subscribe()), marker_(std::move(marker)) {}

  // Everything announced since the last call: what comes before a marker
  // event sent now.
  std::vector<std::string> take(rt::Runtime& rt) {
    bus_.emit(marker_);
    auto read = [kind = marker_.kind](rt::BroadcastReceiver<AppEvent>& r) -> rt::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      for (;;) {
        auto e = co_await r.recv();
        if (!e) {
          out.push_back("(the event stream failed)");
          co_return out;
        }
        if (e->kind == kind) co_return out;
        out.emplace_back(e->wire().name);
      }
    };
    return rt.block_on(read(receiver_));
  }

 private:
  EventBus& bus_;
  rt::BroadcastReceiver<AppEvent> receiver_;
  AppEvent marker_;
};

// A random source whose every draw fails, as the kernel's may.
class FailingRandom : public core::RandomSource {
 public:
  std::expected<void, core::IoError> fill(std::span<std::byte>) override {
    return std::unexpected(core::IoError::from_errno(EIO));
  }
};

// A core served on a loopback port until the object goes (or `stop`).
class Served {
 public:
  Served(rt::Runtime& rt, ServerConfig config, AppState::RouterFactory make_router = routes::router) : rt_(rt) {
    auto started = rt.block_on(detail::serve_with(std::move(config), 0, std::move(make_router)));
    if (!started) throw std::runtime_error(started.error().message());
    handle_.emplace(std::move(*started));
  }
  ~Served() { stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  void stop() {
    if (!handle_) return;
    handle_->cancel.cancel();
    auto finished = handle_->finished();
    rt_.block_on(std::move(finished));
    handle_.reset();
  }

  ServerHandle& handle() { return *handle_; }
  std::uint16_t port() const { return handle_->port; }
  std::string bearer() const { return "Bearer " + handle_->token.expose(); }
  AppState& state() { return *handle_->state; }
  std::shared_ptr<AppState> shared_state() { return handle_->state; }

 private:
  rt::Runtime& rt_;
  std::optional<ServerHandle> handle_;
};

using core::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string raw;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += k == name;
    return n;
  }
};

// One connection to 127.0.0.1:port that keeps what it has read.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(http::testing::connect_to(port)) {}

  bool ok() const { return socket_.fd() >= 0; }
  int fd() const { return socket_.fd(); }
  bool send(std::string_view bytes) { return socket_.write_all(bytes); }

  // Reads until `marker` is in what was read, the peer closes, or `limit`.
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (marker.empty() || buffer_.find(marker) == std::string::npos) {
      if (!fill(deadline)) break;
    }
    return buffer_;
  }
  // Everything until the peer closes (or `limit`); true when it closed.
  bool read_to_close(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return closed_;
  }
  const std::string& received() const { return buffer_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_ || !socket_.wait_readable(left)) return false;
    char buf[65536];
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  http::testing::Socket socket_;
  std::string buffer_;
  bool closed_ = false;
};

inline std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits one whole response (head, then a body by content-length or
// chunked, or up to the close).
inline Reply parse_reply(const std::string& raw, bool head_request = false) {
  Reply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(lower(line.substr(0, colon)), value);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (head_request) return r;
  if (auto te = r.header("transfer-encoding"); te && lower(*te) == "chunked") {
    std::size_t p = 0;
    for (;;) {
      auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (size == 0) break;
      r.body += rest.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
  } else if (auto len = r.header("content-length")) {
    r.body = rest.substr(0, std::stoul(*len));
  } else {
    r.body = rest;
  }
  return r;
}

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline std::string encode(const RequestSpec& spec) {
  std::string out = spec.method + " " + spec.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (const auto& [k, v] : spec.headers) out += k + ": " + v + "\r\n";
  if (!spec.body.empty() || spec.method == "POST" || spec.method == "PUT") {
    out += "content-length: " + std::to_string(spec.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += spec.body;
  return out;
}

// One request on a fresh connection, read to the server's close.
inline Reply request(std::uint16_t port, const RequestSpec& spec) {
  Connection c(port);
  c.send(encode(spec));
  c.read_to_close();
  return parse_reply(c.received(), spec.method == "HEAD");
}

inline Reply get(std::uint16_t port, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return request(port, {"GET", std::move(target), std::move(headers), {}});
}

}  // namespace veltrani::api::testing
