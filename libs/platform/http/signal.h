// A one-waiter wake-up shared between threads: `notify` from anywhere,
// `wait` from the one coroutine that consumes. A notify with nobody waiting
// is remembered, so a wake-up that races the start of a wait is never lost.
// A wait abandoned through Asio cancellation (a lost race) ends with false.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/rt/task.h"

namespace veltrani::http::detail {

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  static std::shared_ptr<Signal> create() { return std::make_shared<Signal>(); }

  void notify() {
    std::move_only_function<void(boost::system::error_code)> resume;
    {
      std::lock_guard lock(mu_);
      if (resume_) {
        resume = std::move(resume_);
        resume_ = nullptr;
      } else {
        signalled_ = true;
      }
    }
    if (resume) resume({});
  }

  // True when woken, false when the wait was cancelled. The caller keeps
  // the signal alive across the wait.
  rt::Task<bool> wait() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    // Named, not temporaries: g++ 12 can destroy temporaries of a co_await
    // expression twice.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto init = [this](auto handler) { arm(std::move(handler)); };
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
    co_await std::move(op);
    co_return !ec;
  }

 private:
  template <class Handler>
  void arm(Handler handler) {
    namespace asio = boost::asio;
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    if (signalled_) {
      signalled_ = false;
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code{}); });
      return;
    }
    // The completion runs on the waiter's executor and clears the slot there,
    // where Asio also emits cancellation.
    resume_ = [h = std::move(handler), ex, slot](boost::system::error_code ec) mutable {
      asio::post(ex, [h = std::move(h), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        h(ec);
      });
    };
    if (slot.is_connected()) {
      std::weak_ptr<Signal> weak = weak_from_this();
      slot.assign([weak](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::move_only_function<void(boost::system::error_code)> resume;
        {
          std::lock_guard lock(self->mu_);
          resume = std::move(self->resume_);
          self->resume_ = nullptr;
        }
        if (resume) resume(asio::error::operation_aborted);
      });
    }
  }

  std::mutex mu_;
  std::move_only_function<void(boost::system::error_code)> resume_;
  bool signalled_ = false;
};

}  // namespace veltrani::http::detail
