// The core's own follow-up work: before a turn the textbook list's
// warm-up, when an input is stored the subject inference of a new session,
// and after a turn knowledge extraction of the session's new prose (when
// its gates let it) in a task of its own, and on the blocking pool the
// automatic title and the review write-back of a review session's grades,
// and the import into notes of the attachments marked so. The other
// follow-ups do nothing until their subsystems land here.
#pragma once

#include <memory>

#include "api/turns/follow_ups.h"

namespace veltrani::api {

class AppState;

class CoreFollowUps final : public TurnFollowUps {
 public:
  // Held weakly: the state owns its follow-ups.
  explicit CoreFollowUps(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  void warm_books(const store::SessionRecord& record) override;
  core::Json queue_imports(const store::SessionRecord& saved, std::span<const chat::AttachmentPick> picks) override;
  void schedule_subject(const store::SessionRecord& saved) override;
  void extract(std::string_view session) override;
  void schedule_title(std::string_view session) override;
  void review_writeback(std::string_view session) override;
  rt::Task<std::optional<std::string>> after_auth_failure(std::string) override { co_return std::nullopt; }

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace veltrani::api
