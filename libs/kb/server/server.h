// The knowledge-base server: one listener on 127.0.0.1 serving the MCP
// endpoint "/mcp" to the learner's own assistant programs, behind a gate
// that, for every request and in this order, answers 404 once the server is
// closing, spends a token of one shared bucket (60, refilled 5 a second)
// and checks the bearer token in constant time. The integration state
// starts it, re-keys it and stops it through the handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/secret.h"
#include "kb/source.h"
#include "platform/http_server/message.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/join.h"
#include "platform/rt/task.h"

namespace veltrani::kb::server {

inline constexpr std::size_t kBodyLimit = 65'536;
inline constexpr double kBucketSize = 60.0;
inline constexpr double kRefillPerSecond = 5.0;
inline constexpr std::chrono::seconds kStopBound{3};

class Gate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Gate(core::Secret token, Clock::time_point now = Clock::now())
      : token_(std::move(token)), last_refill_(now) {}

  // One token of the bucket, refilled by the time since the last call.
  bool take() { return take_at(Clock::now()); }
  bool take_at(Clock::time_point now);
  // Constant time over equal lengths.
  bool token_ok(std::string_view presented) const;
  void set_token(core::Secret token);
  bool is_open() const { return open_.load(); }
  // For good: a closed gate is never opened again.
  void close() { open_.store(false); }

 private:
  mutable std::shared_mutex token_mu_;
  core::Secret token_;
  std::mutex bucket_mu_;
  double tokens_ = kBucketSize;
  Clock::time_point last_refill_;
  std::atomic<bool> open_{true};
};

// The gate's answer for a request, or none to pass it on: 404 (closed,
// empty body), 429 "rate limited" with Retry-After "1", 401 "unauthorized"
// with WWW-Authenticate "Bearer" unless the first Authorization header is
// exactly "Bearer " and the token.
std::optional<http::server::Response> guard(Gate& gate, const http::server::Request& request);

struct StartError {
  enum class Kind { RefusedAddress, BindFailure };
  Kind kind = Kind::BindFailure;
  std::string address;  // RefusedAddress: as asked, "host:port"
  std::string error;    // BindFailure: the system's text
  std::string message() const;
};

// The running server as the integration holds it. Dropping it closes the
// gate and cancels the server without waiting.
class KbHandle {
 public:
  KbHandle(std::uint16_t port, std::shared_ptr<Gate> gate, rt::CancellationToken cancel, rt::JoinHandle task)
      : port_(port), gate_(std::move(gate)), cancel_(std::move(cancel)), task_(std::move(task)) {}
  KbHandle(KbHandle&& other) noexcept;
  KbHandle& operator=(KbHandle&& other) noexcept;
  KbHandle(const KbHandle&) = delete;
  KbHandle& operator=(const KbHandle&) = delete;
  ~KbHandle() { stop_now(); }

  // The port the listener really bound, on 127.0.0.1.
  std::uint16_t port() const { return port_; }
  void close_gate() const {
    if (gate_) gate_->close();
  }
  // Applies from the next request on, in every session.
  void set_token(core::Secret token) const {
    if (gate_) gate_->set_token(std::move(token));
  }
  // Closes the gate, cancels, and waits at most kStopBound for the server's
  // end, then aborts it.
  static rt::Task<void> shutdown(KbHandle handle);

 private:
  void stop_now();

  std::uint16_t port_ = 0;
  std::shared_ptr<Gate> gate_;
  rt::CancellationToken cancel_;
  std::optional<rt::JoinHandle> task_;
};

// Binds `host`:`port` (only "127.0.0.1"; port 0 lets the system choose) and
// serves the handler over `source`; accepting connections when it returns.
rt::Task<std::expected<KbHandle, StartError>> start(std::string host, std::uint16_t port, core::Secret token,
                                                    std::shared_ptr<const KnowledgeSource> source);

}  // namespace veltrani::kb::server
