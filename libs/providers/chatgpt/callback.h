// The receiver of the sign-in's redirect: a tiny HTTP/1.1 server on
// "127.0.0.1:0", written on raw TCP, that takes one request head per
// connection, accepts exactly one redirect carrying the expected state, hands
// its parameters to the waiting sign-in and answers the browser with a short
// plain-text page. It lives as long as the sign-in attempt that made it:
// dropping it stops the accept loop and every connection still open. A
// connection that sends no complete head within 10 s is closed unanswered,
// so a stalled local client cannot keep the server's channel open.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/task.h"

namespace veltrani::providers::chatgpt {

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> client_id;
  std::optional<std::string> error;
};

namespace callback {

inline constexpr std::size_t kInitialBuffer = 2048;
inline constexpr std::size_t kReadPiece = 1024;
inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::chrono::seconds kReadDeadline{10};

// Shared by the accept loop and every connection; when the last of them
// ends the channel closes and the sign-in sees that no redirect will come.
struct Shared {
  Shared(std::string state, std::string authority, rt::BoundedChannel<CallbackParams> sender)
      : expected_state(std::move(state)), authority(std::move(authority)), sender(std::move(sender)) {}
  ~Shared() { sender.close(); }

  const std::string expected_state;
  const std::string authority;  // "127.0.0.1:{port}"
  rt::BoundedChannel<CallbackParams> sender;
  std::mutex mutex;
  bool consumed = false;
};

// True once the bytes hold "\r\n\r\n" or "\n\n".
bool head_complete(std::string_view bytes);
std::string http_response(int status, std::string_view body);
// Judges one request head and answers it; an accepted redirect also hands
// on its parameters and consumes the server.
std::string handle_request(std::string_view request, Shared& shared);

}  // namespace callback

class CallbackServer {
 public:
  // "loopback listener bind failed: {error}" / "loopback listener address: {error}".
  static rt::Task<std::expected<CallbackServer, std::string>> bind(std::string expected_state);

  // "http://127.0.0.1:{port}/auth/callback".
  const std::string& redirect_uri() const { return inner_->redirect_uri; }

  // The one accepted redirect; nothing once the server can no longer
  // deliver one (or `cancel` fired: check it).
  rt::Task<std::optional<CallbackParams>> receive(rt::CancellationToken cancel) const;

 private:
  // Stops the accept loop and the connections when the server goes.
  struct Inner {
    explicit Inner(std::string uri) : redirect_uri(std::move(uri)) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner() { stop.cancel(); }

    std::string redirect_uri;
    rt::BoundedChannel<CallbackParams> receiver{1};
    rt::CancellationToken stop;
  };
  explicit CallbackServer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<Inner> inner_;
};

}  // namespace veltrani::providers::chatgpt
