#include "platform/rt/race.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/rt/waiter.h"

namespace veltrani::rt::detail {

// Everything below but `strand` and `waiter` is touched only on the strand,
// which also runs the branch: the decision and the branch's own steps never
// interleave.
struct RaceCore::Impl {
  explicit Impl(const Executor& ex) : strand(boost::asio::make_strand(ex)) {}

  const boost::asio::strand<Executor> strand;
  const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  Outcome outcome = Outcome::Pending;
  std::optional<boost::asio::steady_timer> timer;
  boost::asio::cancellation_signal abandon;

  void decide(Outcome o) {
    if (outcome != Outcome::Pending) return;
    outcome = o;
    if (timer) timer->cancel();
    if (o != Outcome::Finished) abandon.emit(boost::asio::cancellation_type::terminal);
    waiter->complete(WakeReason::Notified);
  }
};

void RaceCore::branch_finished() { impl_->decide(Outcome::Finished); }

Task<RaceCore::Outcome> RaceCore::run(std::shared_ptr<RaceCore> self, Task<void> branch,
                                      std::optional<Duration> timeout,
                                      const CancellationToken* token) {
  if (token && token->is_cancelled()) co_return Outcome::Cancelled;
  self->impl_ = std::make_shared<Impl>(co_await boost::asio::this_coro::executor);
  auto impl = self->impl_;

  boost::asio::co_spawn(impl->strand, std::move(branch),
                        boost::asio::bind_cancellation_slot(impl->abandon.slot(),
                                                            boost::asio::detached));
  if (timeout) {
    boost::asio::post(impl->strand, [self, d = *timeout] {
      auto& i = *self->impl_;
      if (i.outcome != Outcome::Pending) return;
      i.timer.emplace(i.strand, d);
      i.timer->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->impl_->decide(Outcome::TimedOut);
      });
    });
  }
  CancelRegistration registration;
  if (token) {
    registration = token->on_cancel([weak = std::weak_ptr<RaceCore>(self)] {
      if (auto s = weak.lock()) {
        boost::asio::post(s->impl_->strand, [s] { s->impl_->decide(Outcome::Cancelled); });
      }
    });
  }
  try {
    co_await suspend(impl->waiter);
  } catch (...) {
    // This coroutine is being abandoned itself: abandon the branch with it.
    boost::asio::post(impl->strand, [self] { self->impl_->decide(Outcome::Cancelled); });
    throw;
  }
  co_return impl->outcome;
}

}  // namespace veltrani::rt::detail
