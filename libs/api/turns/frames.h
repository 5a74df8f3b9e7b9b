// TurnHandle: the live record of one running chat turn as clients see it,
// an ordered stream of numbered frames that any number of readers can
// follow, join late or rejoin without losing or repeating a frame.
//
// The turn's forwarder feeds it the turn loop's events (start, deltas,
// context window, finished messages, end); the turn task pushes its own
// frames ("error", "reconnect-required", "done"); a flusher publishes the
// streamed text (`flush_partial`) at most every 100 ms. Frames:
//   "turn-start" {}              "context-window" {"contextWindow": n}
//   "message" {"message": m}     "turn-finished" {"end"[, "reason"]}
//   "error" {"errorText": t}     "reconnect-required" {"provider": p}
//   "done" {}                    the last frame of every turn
//   "message-update" {"message": {"role":"assistant","streaming":true,
//                    "content":[thinking block?, text block?]}}
// Numbers start at 1 and each frame, partials included, takes the next.
// Settled frames are kept for replay; of the partials only the latest is.
//
// Numbering, keeping and broadcasting a frame happen under one lock, so
// every reader sees frames in number order whatever the number of pushers.
// Readers use FrameReader (below); `attach` is its raw material.
// Thread-safe: any method from any thread or task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine/message.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "store/session/message.h"

namespace veltrani::api {

// One numbered frame; shared by every reader, never changed once made.
struct FrameData {
  std::uint64_t seq = 0;
  std::string event;
  core::Json data;
};
using Frame = std::shared_ptr<const FrameData>;

// How a turn ended: "completed", "question", "failed".
enum class TurnEndKind : std::uint8_t { Completed, Question, Failed };
std::string_view end_kind_name(TurnEndKind kind);
// The reason a failed turn gives: "aborted", "auth_failed",
// "rate_limited", "overloaded", "invalid_request", "error".
std::string_view end_reason_name(engine::FailureKind kind);

class TurnHandle {
 public:
  static constexpr std::size_t kBroadcastCapacity = 1024;

  static std::shared_ptr<TurnHandle> create(std::string session_id);

  const std::string& session_id() const { return session_id_; }
  // Cancelling it asks the turn to stop.
  const rt::CancellationToken& cancel() const { return cancel_; }

  // The turn loop's events, in the order the loop emitted them.
  void start();
  void text_delta(std::string_view text);
  void thinking_delta(std::string_view text);
  void context_window(std::uint64_t tokens);
  // An assistant message ends the streamed partial first. The frame carries
  // the message without the private model answers (null if it cannot be
  // written as JSON).
  void finished_message(const store::StoredMessage& message);
  void end(TurnEndKind kind, std::optional<engine::FailureKind> reason);

  // A settled frame, after the partial when it changed since it was last
  // published.
  void push_settled(std::string_view event, core::Json data);
  void push_error(std::string_view text);
  void push_reconnect_required(std::string_view provider);
  // Publishes the partial when it changed; otherwise nothing.
  void flush_partial();

  // Set once "done" has been pushed.
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  struct Attached {
    // Every settled frame so far and the latest partial, in number order;
    // a partial that changed and was never published comes first, as 0.
    std::vector<Frame> replay;
    // The largest number in `replay`, 0 when it holds none.
    std::uint64_t highest = 0;
    // Every frame made after the snapshot, each numbered above `highest`.
    rt::BroadcastReceiver<Frame> live;
  };
  Attached attach();

  TurnHandle(const TurnHandle&) = delete;
  TurnHandle& operator=(const TurnHandle&) = delete;

 private:
  explicit TurnHandle(std::string session_id);

  // With mu_ held.
  Frame make_frame(std::string_view event, core::Json data);
  Frame partial_frame(std::uint64_t seq) const;
  void publish_partial_locked();

  const std::string session_id_;
  const rt::CancellationToken cancel_;
  std::atomic<bool> finished_{false};

  std::mutex mu_;
  rt::Broadcast<Frame> live_;
  std::uint64_t last_seq_ = 0;
  std::vector<Frame> replay_;
  std::string thinking_;
  std::string text_;
  Frame latest_partial_;
  bool dirty_ = false;
};

// One reader's view of a turn: the replay, then live frames, each frame
// once and in number order. A reader that falls more than the broadcast's
// capacity behind takes a fresh snapshot and goes on after the last frame
// it gave out, so it still reaches "done" (partials it missed are replaced
// by the latest one).
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<TurnHandle> handle);

  // The next frame; none after "done" was given out, or once `cancel`
  // fires. One call at a time.
  rt::Task<std::optional<Frame>> next(rt::CancellationToken cancel);

  const std::shared_ptr<TurnHandle>& handle() const { return handle_; }

 private:
  void take_snapshot();

  std::shared_ptr<TurnHandle> handle_;
  std::vector<Frame> pending_;  // replayed frames not given out yet, in order
  std::size_t next_pending_ = 0;
  std::optional<rt::BroadcastReceiver<Frame>> live_;
  std::uint64_t last_ = 0;  // the number of the last frame given out
  bool done_ = false;
};

}  // namespace veltrani::api
