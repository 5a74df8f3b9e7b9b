#include "platform/http_server/stream_body.h"

#include <functional>

#include "platform/http_server/message.h"
#include "platform/http/signal.h"

namespace veltrani::http::server {

std::shared_ptr<StreamBody> StreamBody::create(Options options) {
  return std::shared_ptr<StreamBody>(new StreamBody(std::move(options)));
}

StreamBody::StreamBody(Options options)
    : options_(std::move(options)), signal_(detail::Signal::create()) {}

StreamBody::~StreamBody() = default;

void StreamBody::enqueue(std::string&& piece) {
  queued_bytes_ += piece.size();
  queue_.push_back(std::move(piece));
}

rt::TrySend StreamBody::try_send(std::string& piece) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || cut_ || failed_) return rt::TrySend::Closed;
    if (!has_room(piece.size())) return rt::TrySend::Full;
    enqueue(std::move(piece));
  }
  signal_->notify();
  return rt::TrySend::Sent;
}

rt::Task<bool> StreamBody::send(std::string piece) {
  auto self = shared_from_this();
  // A producer woken together with an abandonment hands its turn on.
  const std::function<void()> pass_on = [self] {
    std::lock_guard lock(self->mu_);
    self->producers_.notify_one();
  };
  bool woken = false;
  for (;;) {
    std::shared_ptr<rt::detail::Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (closed_ || cut_ || failed_) co_return false;
      if (has_room(piece.size())) {
        enqueue(std::move(piece));
      } else {
        waiter = producers_.enqueue(self, mu_, woken);
      }
    }
    if (!waiter) {
      signal_->notify();
      co_return true;
    }
    if (!co_await rt::detail::park(std::move(waiter), nullptr, pass_on)) co_return false;
    woken = true;
  }
}

void StreamBody::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    producers_.notify_all();
  }
  signal_->notify();
}

void StreamBody::end_at_once(bool& flag) {
  {
    std::lock_guard lock(mu_);
    if (flag) return;
    flag = true;
    queue_.clear();
    queued_bytes_ = 0;
    producers_.notify_all();
  }
  signal_->notify();
}

void StreamBody::cut() { end_at_once(cut_); }

void StreamBody::fail() { end_at_once(failed_); }

void StreamBody::end_when(const rt::CancellationToken& token) {
  // The registration lives as long as the stream and holds no ownership of
  // it, so a token that outlives the stream keeps nothing alive.
  std::weak_ptr<StreamBody> weak = weak_from_this();
  auto registration = token.on_cancel([weak] {
    if (auto self = weak.lock()) self->cut();
  });
  std::lock_guard lock(mu_);
  registrations_.push_back(std::move(registration));
}

bool StreamBody::ended() const {
  std::lock_guard lock(mu_);
  return closed_ || cut_ || failed_;
}

StreamBody::Drained StreamBody::drain() {
  std::lock_guard lock(mu_);
  Drained d;
  d.pieces.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  producers_.notify_all();
  d.closed = closed_;
  d.cut = cut_;
  d.failed = failed_;
  return d;
}

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // A line break inside the data would end the field early; each line
  // becomes its own data line, which readers join back with "\n".
  for (;;) {
    auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

std::shared_ptr<StreamBody> sse_stream(std::chrono::milliseconds keep_alive) {
  return StreamBody::create({keep_alive, ":\n\n"});
}

Response sse_response(std::shared_ptr<StreamBody> stream) {
  Response r;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

}  // namespace veltrani::http::server
