/*
 * Builds a turn's numbered frames and hands them to readers. Deltas only grow two text buffers and
 * set a dirty flag; a flush or the next settled frame turns them into a "message-update". Settled
 * frames go both to the replay list and to the broadcast, under the one mutex that also guards the
 * numbering. A FrameReader starts from an `attach` snapshot, moves on to the live receiver, and
 * takes a new snapshot when it lags.
 */
#include "api/turns/frames.h"

#include <algorithm>
#include <utility>

#include "store/session/open_response.h"

namespace veltrani::api {

std::string_view end_kind_name(TurnEndKind kind) {
  switch (kind) {
    case TurnEndKind::Question: return "question";
    case TurnEndKind::Failed: return "failed";
    case TurnEndKind::Completed: break;
  }
  return "completed";
}

std::string_view end_reason_name(engine::FailureKind kind) {
  switch (kind) {
    case engine::FailureKind::Aborted: return "aborted";
    case engine::FailureKind::Auth: return "auth_failed";
    case engine::FailureKind::RateLimited: return "rate_limited";
    case engine::FailureKind::ServerError: return "overloaded";
    case engine::FailureKind::Rejected: return "invalid_request";
    case engine::FailureKind::Other: break;
  }
  return "error";
}

std::shared_ptr<TurnHandle> TurnHandle::create(std::string session_id) {
  // Uses plain new because the constructor is private and std::make_shared could not reach it.
  return std::shared_ptr<TurnHandle>(new TurnHandle(std::move(session_id)));
}

TurnHandle::TurnHandle(std::string session_id) : session_id_(std::move(session_id)), live_(kBroadcastCapacity) {}

Frame TurnHandle::make_frame(std::string_view event, core::Json data) {
  return std::make_shared<const FrameData>(FrameData{++last_seq_, std::string(event), std::move(data)});
}

// Takes its number from the caller, so that `attach` can show unpublished text as 0 without using
// up a number. Empty buffers give no block.
Frame TurnHandle::partial_frame(std::uint64_t seq) const {
  core::Json content = core::Json::array();
  if (!thinking_.empty()) content.push_back({{"type", "thinking"}, {"text", thinking_}});
  if (!text_.empty()) content.push_back({{"type", "text"}, {"text", text_}});
  core::Json message = {{"role", "assistant"}, {"streaming", true}, {"content", std::move(content)}};
  return std::make_shared<const FrameData>(FrameData{seq, "message-update", {{"message", std::move(message)}}});
}

void TurnHandle::publish_partial_locked() {
  dirty_ = false;
  latest_partial_ = partial_frame(++last_seq_);
  live_.send(latest_partial_);
}

void TurnHandle::push_settled(std::string_view event, core::Json data) {
  std::lock_guard lock(mu_);
  // Pending text goes out first and takes the lower number: after frame 4 the partial becomes 5
  // and the settled frame 6.
  if (dirty_) publish_partial_locked();
  Frame frame = make_frame(event, std::move(data));
  replay_.push_back(frame);
  live_.send(std::move(frame));
}

void TurnHandle::flush_partial() {
  std::lock_guard lock(mu_);
  if (dirty_) publish_partial_locked();
}

void TurnHandle::start() { push_settled("turn-start", core::Json::object()); }

void TurnHandle::text_delta(std::string_view text) {
  std::lock_guard lock(mu_);
  text_.append(text);
  dirty_ = true;
}

void TurnHandle::thinking_delta(std::string_view text) {
  std::lock_guard lock(mu_);
  thinking_.append(text);
  dirty_ = true;
}

void TurnHandle::context_window(std::uint64_t tokens) { push_settled("context-window", {{"contextWindow", tokens}}); }

// The buffers are cleared in a block of their own because push_settled locks the same
// non-recursive mutex again. Clearing the dirty flag keeps it from publishing an empty partial
// before the message. A reader that attaches between the two locks gets the message live.
void TurnHandle::finished_message(const store::StoredMessage& message) {
  if (message.assistant() != nullptr) {
    // The message now stands for what was streamed.
    std::lock_guard lock(mu_);
    thinking_.clear();
    text_.clear();
    dirty_ = false;
    latest_partial_.reset();
  }
  // The redaction changes a copy, as the event's message is const.
  store::StoredMessage copy = message;
  store::open_response::redact_message(copy);
  core::Json json = copy.to_json();
  // A text that cannot be written as JSON would break the whole stream.
  if (!core::dump_compact(json)) json = nullptr;
  push_settled("message", {{"message", std::move(json)}});
}

void TurnHandle::end(TurnEndKind kind, std::optional<engine::FailureKind> reason) {
  core::Json data = {{"end", end_kind_name(kind)}};
  if (reason) data["reason"] = end_reason_name(*reason);
  push_settled("turn-finished", std::move(data));
}

void TurnHandle::push_error(std::string_view text) { push_settled("error", {{"errorText", text}}); }

void TurnHandle::push_reconnect_required(std::string_view provider) {
  push_settled("reconnect-required", {{"provider", provider}});
}

TurnHandle::Attached TurnHandle::attach() {
  std::lock_guard lock(mu_);
  // Subscribed under the lock every frame is sent under: the receiver gets
  // exactly the frames made after this snapshot.
  Attached out{{}, 0, live_.subscribe()};
  out.replay.reserve(replay_.size() + 1);
  // When text has grown since the latest partial, the older one is given here and the growth
  // follows live with the next publication.
  if (latest_partial_) {
    out.replay.push_back(latest_partial_);
  } else if (dirty_) {
    out.replay.push_back(partial_frame(0));
  }
  out.replay.insert(out.replay.end(), replay_.begin(), replay_.end());
  // The latest partial may be older than some settled frames: settled 1, 2, 4 and partial 3 must
  // come out as 1, 2, 3, 4.
  std::stable_sort(out.replay.begin(), out.replay.end(), [](const Frame& a, const Frame& b) { return a->seq < b->seq; });
  if (!out.replay.empty()) out.highest = out.replay.back()->seq;
  return out;
}

FrameReader::FrameReader(std::shared_ptr<TurnHandle> handle) : handle_(std::move(handle)) { take_snapshot(); }

void FrameReader::take_snapshot() {
  auto attached = handle_->attach();
  // Only the constructor's call finds no receiver. The test matters for a partial numbered 0,
  // which the comparison with a `last_` of 0 would drop.
  const bool first = !live_.has_value();
  pending_.clear();
  next_pending_ = 0;
  for (auto& frame : attached.replay) {
    // A fresh snapshot after falling behind goes on after what was given out.
    if (first || frame->seq > last_) pending_.push_back(std::move(frame));
  }
  live_.emplace(std::move(attached.live));
}

// Gives out the snapshot before it waits on the broadcast, and loops only when a frame is skipped
// or the snapshot renewed.
rt::Task<std::optional<Frame>> FrameReader::next(rt::CancellationToken cancel) {
  for (;;) {
    if (done_) co_return std::nullopt;
    Frame frame;
    if (next_pending_ < pending_.size()) {
      frame = std::move(pending_[next_pending_++]);
    } else {
      auto received = co_await live_->recv(cancel);
      if (!received) {
        if (received.error().kind == rt::RecvError::Lagged) {
          // If the last frame given out was 40, the new snapshot leaves just the frames above 40
          // pending, and the loop goes on from there.
          take_snapshot();
          continue;
        }
        co_return std::nullopt;
      }
      frame = std::move(*received);
      // Keeps the rule that numbers only rise, whatever the receiver delivers.
      if (frame->seq <= last_) continue;
    }
    last_ = std::max(last_, frame->seq);
    if (frame->event == "done") done_ = true;
    co_return frame;
  }
}

}  // namespace veltrani::api
