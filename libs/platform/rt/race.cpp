#include "platform/rt/race.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/rt/task_local.h"
#include "platform/rt/waiter.h"

namespace veltrani::rt::detail {

namespace {

// A race inside a branch of another race shares that branch's strand, so
// that abandoning the outer branch reaches the inner one before either can
// take another step.
boost::asio::strand<Executor> strand_for(const Executor& ex) {
  const Executor& base = without_task_local(ex);
  if (auto* strand = base.target<boost::asio::strand<Executor>>()) return *strand;
  return boost::asio::make_strand(base);
}

}  // namespace

// Everything below but `strand` and `waiter` is touched only on the strand,
// which also runs the branch: the decision and the branch's own steps never
// interleave.
struct RaceCore::Impl {
  explicit Impl(const Executor& ex) : strand(strand_for(ex)) {}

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

  // The awaiting coroutine is abandoned: abandon the branch with it, at
  // once when already on the strand.
  static void abandon_from(const std::shared_ptr<RaceCore>& self) {
    auto& strand = self->impl_->strand;
    if (strand.running_in_this_thread()) {
      self->impl_->decide(Outcome::Cancelled);
    } else {
      boost::asio::post(strand, [self] { self->impl_->decide(Outcome::Cancelled); });
    }
  }
};

void RaceCore::branch_finished() { impl_->decide(Outcome::Finished); }

Task<RaceCore::Outcome> RaceCore::run(std::shared_ptr<RaceCore> self, Task<void> branch,
                                      std::optional<Duration> timeout,
                                      const CancellationToken* token) {
  if (token && token->is_cancelled()) co_return Outcome::Cancelled;
  self->impl_ = std::make_shared<Impl>(co_await boost::asio::this_coro::executor);
  auto impl = self->impl_;

  // The branch's coroutine thread keeps its cancellation state in `abandon`
  // and reads it while it is torn down, after the branch has finished and
  // the awaiting coroutine may have dropped the race elsewhere. The end of
  // the branch therefore lets go of the race only in a later step of the
  // strand, when that thread is gone.
  auto on_done = boost::asio::bind_cancellation_slot(impl->abandon.slot(), [impl](std::exception_ptr) mutable {
    auto& strand = impl->strand;
    boost::asio::post(strand, [keep = std::move(impl)] {});
  });
  if (has_task_local(co_await boost::asio::this_coro::executor)) {
    // The branch is a step of this task: it starts with the task's value,
    // in a slot of its own, since an abandoned branch may still unwind
    // while the task goes on.
    auto branch_local = std::make_shared<TaskLocal>();
    branch_local->set(current_task_local()->get());
    boost::asio::co_spawn(with_task_local(impl->strand, std::move(branch_local)), std::move(branch), on_done);
  } else {
    boost::asio::co_spawn(impl->strand, std::move(branch), on_done);
  }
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
  impl->waiter->set_on_abort([weak = std::weak_ptr<RaceCore>(self)] {
    if (auto s = weak.lock()) Impl::abandon_from(s);
  });
  try {
    co_await suspend(impl->waiter);
  } catch (...) {
    // Also reached when this coroutine was abandoned before it suspended.
    Impl::abandon_from(self);
    throw;
  }
  co_return impl->outcome;
}

}  // namespace veltrani::rt::detail
