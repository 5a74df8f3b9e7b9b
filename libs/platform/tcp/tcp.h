// Raw TCP on the loopback interface, for the small servers that must not
// sit on an HTTP framework (the sign-in redirect receiver): a listener that
// binds a free port and accepts, and a stream that reads pieces and writes
// whole buffers. Errors are the system's texts. Every wait can be raced
// (rt/race.h): an abandoned accept or read is cancelled, and dropping the
// last handle of a stream or listener closes its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rt/task.h"

namespace veltrani::tcp {

class Stream {
 public:
  // Up to `max` bytes; an empty text when the peer closed its side.
  rt::Task<std::expected<std::string, std::string>> read_some(std::size_t max) const;
  rt::Task<std::expected<void, std::string>> write_all(std::string data) const;
  // Ends the sending side, then closes the socket.
  void shutdown_and_close() const;

  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class Listener {
 public:
  // Resolves "{host}:{port}" and binds the first address that takes it:
  // the last binding error, or "could not resolve to any address".
  static std::expected<Listener, std::string> bind(const rt::Executor& ex, std::string_view host,
                                                   std::uint16_t port);

  // The bound port, or the system's error.
  std::expected<std::uint16_t, std::string> local_port() const;
  rt::Task<std::expected<Stream, std::string>> accept() const;
  void close() const;

  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrani::tcp
