// The work a chat turn starts in subsystems beside the core: warming the
// textbook list, attachment imports and subject inference when the
// learner's input is stored, and after a saved turn knowledge extraction,
// the automatic title and the review write-back; and the provider
// accounts' check after a provider refused the turn's credentials.
//
// Each subsystem implements its part when it lands; until then
// `NoFollowUps` stands in and does nothing. Every call but
// `after_auth_failure` returns at once: the work runs in tasks of its own
// that nobody awaits, and reports its failures only to the log.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/routes/chat_input.h"
#include "core/json.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class TurnFollowUps {
 public:
  virtual ~TurnFollowUps() = default;

  // Before the turn: fetch the textbook list when the session's subject
  // names a book and none is cached.
  virtual void warm_books(const store::SessionRecord& record) = 0;
  // When a text input was stored: queue the import into notes of the
  // attachments marked so; the entries {"attachmentId", "queued",
  // "skipped"} of what was queued.
  virtual core::Json queue_imports(const store::SessionRecord& saved,
                                   std::span<const chat::AttachmentPick> picks) = 0;
  // When a turn input was stored: infer the subject of a session that has
  // none from its first learner message.
  virtual void schedule_subject(const store::SessionRecord& saved) = 0;

  // After a saved turn, in this order.
  virtual void extract(std::string_view session) = 0;
  virtual void schedule_title(std::string_view session) = 0;
  virtual void review_writeback(std::string_view session) = 0;

  // After a turn failed with "auth_failed": for a subscription provider,
  // check (or mark) its sign-in, announce "subscriptions-changed", and give
  // the provider to name in a "reconnect-required" frame when the learner
  // must sign in again. Nothing for API-key providers.
  virtual rt::Task<std::optional<std::string>> after_auth_failure(std::string provider) = 0;
};

class NoFollowUps final : public TurnFollowUps {
 public:
  void warm_books(const store::SessionRecord&) override {}
  core::Json queue_imports(const store::SessionRecord&, std::span<const chat::AttachmentPick>) override {
    return core::Json::array();
  }
  void schedule_subject(const store::SessionRecord&) override {}
  void extract(std::string_view) override {}
  void schedule_title(std::string_view) override {}
  void review_writeback(std::string_view) override {}
  rt::Task<std::optional<std::string>> after_auth_failure(std::string) override { co_return std::nullopt; }
};

}  // namespace veltrani::api
