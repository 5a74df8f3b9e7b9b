#include "api/turns/core_follow_ups.h"

#include "api/review/writeback.h"
#include "api/state.h"
#include "api/turns/titling.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {

namespace {

rt::Task<void> write_back(std::shared_ptr<AppState> state, std::string session) {
  auto job = [state, session = std::move(session)] { review::writeback(*state, session); };
  co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> title(std::shared_ptr<AppState> state, std::string session) {
  auto job = [state, session = std::move(session)] { titling::maybe_schedule(state, session); };
  co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

void CoreFollowUps::schedule_title(std::string_view session) {
  auto state = state_.lock();
  if (!state) return;
  rt::spawn(state->executor, title(state, std::string(session)));
}

void CoreFollowUps::review_writeback(std::string_view session) {
  auto state = state_.lock();
  if (!state) return;
  rt::spawn(state->executor, write_back(state, std::string(session)));
}

}  // namespace veltrani::api
