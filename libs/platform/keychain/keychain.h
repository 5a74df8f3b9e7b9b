// The desktop's credential store: a client of the Secret Service over the
// D-Bus session bus. Items are generic password items found by two
// attributes, "service" and "account"; the value is opaque text.
//
// The client never prompts: a locked keyring, or any call that would need
// the learner to type a password, fails instead. Every operation has a
// time-out. Without a session bus every operation fails at once.
//
// Thread-safe; a Client holds no connection state of its own (the
// connection to the service is shared process-wide and reopened when the
// bus goes away).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::platform::keychain {

// How a failure is sorted; callers map the kinds to their own errors.
enum class ErrorKind {
  PlatformFailure,   // the service or the bus failed, or did not answer in time
  NoStorageAccess,   // reachable, but locked or refusing access
  NoEntry,           // the item vanished while it was being changed
  NotUtf8,           // the stored bytes are not UTF-8
  AttributeTooLong,  // an attribute is longer than the store allows
  InvalidAttribute,  // an attribute the store cannot carry
  Ambiguous,         // several items match one service and account
};

struct Error {
  ErrorKind kind = ErrorKind::PlatformFailure;
  std::string message;    // PlatformFailure, NoStorageAccess; the reason of InvalidAttribute
  std::string attribute;  // AttributeTooLong, InvalidAttribute
  std::size_t limit = 0;  // AttributeTooLong
  std::size_t count = 0;  // Ambiguous
};

struct Options {
  // Upper bound for one operation, connection included. A local service
  // answers in about a millisecond; starting one on demand takes longer.
  std::chrono::milliseconds timeout{3000};
};

// Whether a session bus is configured for this process (no I/O beyond a
// stat): DBUS_SESSION_BUS_ADDRESS, or the per-user socket under
// XDG_RUNTIME_DIR. Without one, nothing can reach a keyring.
bool session_bus_configured();

class Client {
 public:
  explicit Client(Options options = {});

  // The item's value; nothing when no item matches.
  std::expected<std::optional<std::string>, Error> get(std::string_view service,
                                                       std::string_view account) const;
  // Creates the item in the default keyring, or replaces the value of the
  // one item that matches.
  std::expected<void, Error> set(std::string_view service, std::string_view account,
                                 std::string_view value) const;
  // Deletes every matching item; none matching is success.
  std::expected<void, Error> remove(std::string_view service, std::string_view account) const;

 private:
  Options options_;
};

}  // namespace veltrani::platform::keychain
