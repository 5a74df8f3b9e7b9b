// The check of a subscription account after a provider refused a turn's
// credentials, put in front of the follow-ups the core was given: a failed
// "chatgpt-subscription" turn re-checks the ChatGPT session (at most one
// refresh), announces "subscriptions-changed", and names "chatgpt" for the
// "reconnect-required" frame when the learner must sign in again; a failed
// "claude-cli" turn marks the Claude Code connection signed out, announces
// "subscriptions-changed" and names "claude". Every other call goes to the
// wrapped follow-ups unchanged.
#pragma once

#include <functional>
#include <memory>

#include "api/claude_connection.h"
#include "api/turns/follow_ups.h"
#include "providers/chatgpt/manager.h"

namespace veltrani::api {

class AccountFollowUps final : public TurnFollowUps {
 public:
  AccountFollowUps(std::shared_ptr<TurnFollowUps> inner,
                   std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt, std::function<void()> announce,
                   std::shared_ptr<ClaudeConnection> claude = nullptr)
      : inner_(std::move(inner)),
        chatgpt_(std::move(chatgpt)),
        announce_(std::move(announce)),
        claude_(std::move(claude)) {}

  void warm_books(const store::SessionRecord& record) override { inner_->warm_books(record); }
  core::Json queue_imports(const store::SessionRecord& saved, std::span<const chat::AttachmentPick> picks) override {
    return inner_->queue_imports(saved, picks);
  }
  void schedule_subject(const store::SessionRecord& saved) override { inner_->schedule_subject(saved); }
  void extract(std::string_view session) override { inner_->extract(session); }
  void schedule_title(std::string_view session) override { inner_->schedule_title(session); }
  void review_writeback(std::string_view session) override { inner_->review_writeback(session); }
  rt::Task<std::optional<std::string>> after_auth_failure(std::string provider) override;

  const std::shared_ptr<TurnFollowUps>& inner() const { return inner_; }

 private:
  std::shared_ptr<TurnFollowUps> inner_;
  std::shared_ptr<providers::chatgpt::CredentialManager> chatgpt_;
  std::function<void()> announce_;
  std::shared_ptr<ClaudeConnection> claude_;
};

}  // namespace veltrani::api
