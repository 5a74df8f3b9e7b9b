// A response body written while it is being sent: an event stream or a long
// export. Producers on any thread queue pieces; the connection sends them in
// order. The stream ends when a producer closes it, when it is cut from
// outside (`end_when`), when the client goes away or the server stops; after
// that every send fails, so a producer learns that nobody listens.
//
// A producer that cannot finish what it started (a download whose source
// broke off) fails the stream instead of closing it: the connection then
// ends without the last chunk, so that every client reports the transfer
// as incomplete rather than keeping a truncated body as whole. Every other
// end writes the last chunk.
//
// The queue is bounded (`Options::max_queued` bytes), so a client that stops
// reading cannot make the server hold an ever longer backlog: `send` waits
// for room (back-pressure), `try_send` says the queue is full. A stream fed
// from a broadcast channel thus falls behind the channel, which reports what
// was skipped as it does for any slow receiver (rt::RecvError::Lagged).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/task.h"
#include "platform/rt/waiter.h"

namespace veltrani::http::detail {
class Signal;
}

namespace veltrani::http::server {

class StreamBody : public std::enable_shared_from_this<StreamBody> {
 public:
  struct Options {
    // Written after this long without a piece, to keep idle proxies and
    // clients from dropping the connection; none sends nothing.
    std::optional<std::chrono::milliseconds> keep_alive;
    std::string keep_alive_bytes = ":\n\n";
    // Bytes queued and not yet taken by the connection. A single piece
    // larger than this still goes in when the queue is empty.
    std::size_t max_queued = 1 << 20;
  };

  static std::shared_ptr<StreamBody> create(Options options);
  ~StreamBody();

  // Queues a piece, waiting while the queue is full; false (the piece
  // dropped) once the stream has ended. Name the piece before awaiting (see
  // rt/task.h).
  rt::Task<bool> send(std::string piece);
  // Queues a piece if there is room, never waiting; `piece` is moved from
  // only when the answer is Sent.
  rt::TrySend try_send(std::string& piece);
  // Ends the stream after what was queued has been sent.
  void close();
  // Ends the stream as broken off: what is queued is dropped and the
  // response ends without its last chunk. The producer says why in its log.
  void fail();
  // Ends the stream at once when `token` fires, dropping what is queued.
  void end_when(const rt::CancellationToken& token);
  bool ended() const;

  const Options& options() const { return options_; }

  // For the server: takes what is queued, making room for producers. `cut`
  // reports an end from outside, `failed` a producer's `fail`.
  struct Drained {
    std::vector<std::string> pieces;
    bool closed = false;
    bool cut = false;
    bool failed = false;
  };
  Drained drain();
  void cut();
  std::shared_ptr<detail::Signal> signal_ptr() const { return signal_; }

 private:
  explicit StreamBody(Options options);
  // With `mu_` held.
  bool has_room(std::size_t size) const { return queued_bytes_ == 0 || queued_bytes_ + size <= options_.max_queued; }
  void enqueue(std::string&& piece);
  // Sets `flag` (cut_ or failed_) under `mu_` and drops what is queued.
  void end_at_once(bool& flag);

  Options options_;
  std::shared_ptr<detail::Signal> signal_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  rt::detail::WaitList producers_;  // waiting for room
  bool closed_ = false;
  bool cut_ = false;
  bool failed_ = false;
  std::vector<rt::CancelRegistration> registrations_;
};

// One server-sent event as written on the wire: "event: NAME\ndata: DATA\n\n",
// with a data line per line of `data`.
std::string sse_event(std::string_view name, std::string_view data);

// A response that streams server-sent events with the usual headers and a
// keep-alive comment after `keep_alive` of silence.
struct Response;
Response sse_response(std::shared_ptr<StreamBody> stream);
std::shared_ptr<StreamBody> sse_stream(std::chrono::milliseconds keep_alive = std::chrono::seconds(25));

}  // namespace veltrani::http::server
