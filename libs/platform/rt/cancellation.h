// CancellationToken: a copyable handle to one shared "stop" flag. Every turn,
// job and server carries one; a child token is cancelled with its parent,
// never the reverse. Cancelling is one-way and thread-safe; callbacks
// registered with on_cancel run on the cancelling thread, inside cancel(),
// so they must be short, must not throw, and must not take a lock that the
// canceller holds.
#pragma once

#include <functional>
#include <memory>

#include "platform/rt/task.h"

namespace veltrani::rt {

namespace detail {
struct TokenState;
struct CallbackNode;
struct TokenAccess;
}  // namespace detail

// Keeps an on_cancel callback registered. Destroying (or reset()) removes
// it; if the callback is running on another thread at that moment, the
// destructor waits for it to return, so the callback never outlives what it
// captured by reference.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::TokenState> state,
                     std::shared_ptr<detail::CallbackNode> node);

  std::shared_ptr<detail::TokenState> state_;
  std::shared_ptr<detail::CallbackNode> node_;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled when this one is (at once if it already is).
  // Cancelling the child leaves this token alone. The link is dropped when
  // the last copy of the child goes, so short-lived children of a long-lived
  // token cost nothing once gone.
  CancellationToken child() const;

  // Completes once the token is cancelled (at once if it already is). As
  // every wait here, it can be raced (race.h): a losing wait is abandoned
  // and unregisters itself.
  Task<void> cancelled() const;

  // Runs `callback` once when the token is cancelled; at once, on this
  // thread, if it already is.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // True when both handles share one flag.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  friend struct detail::TokenAccess;
  struct NoState {};
  // The absent token of waits given none: never cancelled, registers nothing.
  explicit CancellationToken(NoState) {}

  std::shared_ptr<detail::TokenState> state_;
};

namespace detail {
struct TokenAccess {
  static CancellationToken none() { return CancellationToken(CancellationToken::NoState{}); }
  // Null for the absent token.
  static const CancellationToken* get(const CancellationToken& token) {
    return token.state_ ? &token : nullptr;
  }
};
}  // namespace detail

}  // namespace veltrani::rt
