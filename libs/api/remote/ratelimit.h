// FailureLimiter: refuses a client address while its last 10 failed
// device-token attempts all lie within the last minute. Only the
// authentication layer feeds it, and only with token failures; the launch
// token never touches it.
//
// Memory is bounded: at most 10 instants an address, and at most
// kMaxAddresses addresses. When the table is full, addresses whose failures
// are all a minute old go first, then those whose latest failure is the
// oldest, so a stream of fresh addresses cannot grow it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrani::api {

class FailureLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kMaxAddresses = 4096;

  // Counts one failed authentication of `address` (the IP alone, no port).
  void record_failure_at(std::string_view address, Instant now);
  // The time still to wait (at least 1 s) while `address` is locked out.
  std::optional<std::chrono::nanoseconds> locked_at(std::string_view address, Instant now);

  std::size_t address_count() const;

 private:
  void make_room(const std::string& incoming, Instant now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<Instant>> failures_;
};

}  // namespace veltrani::api
