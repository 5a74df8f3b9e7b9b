/*
 * Routes an auth failure by provider name, and by whether the matching connection was given,
 * either to that account or to the wrapped follow-ups.
 */
#include "api/turns/account_follow_ups.h"

namespace veltrani::api {

rt::Task<std::optional<std::string>> AccountFollowUps::after_auth_failure(std::string provider) {
  if (provider == "claude-cli" && claude_) {
    claude_->mark_signed_out();
    if (announce_) announce_();
    co_return std::string("claude");
  }
  if (provider != "chatgpt-subscription" || !chatgpt_) {
    auto delegated = inner_->after_auth_failure(std::move(provider));
    co_return co_await std::move(delegated);
  }
  auto manager = chatgpt_;
  auto rechecking = manager->recheck_session();
  const auto outcome = co_await std::move(rechecking);
  if (announce_) announce_();
  // Other outcomes are announced too but name no account, so the learner is not asked to sign in
  // again.
  if (outcome == providers::chatgpt::RecheckOutcome::ReconnectRequired) co_return std::string("chatgpt");
  co_return std::nullopt;
}

}  // namespace veltrani::api
