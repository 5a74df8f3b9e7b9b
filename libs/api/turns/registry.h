// TurnRegistry: the core's per-session bookkeeping of chat turns, keyed by
// session id. It keeps one running turn per session (its TurnHandle), the
// text of each session's last turn failure, the dismissals that arrived
// while a turn ran, and each session's compaction lock and "compacting"
// flag. Nothing is persisted and nothing reads session files.
//
// Whoever receives a handle from `try_register` owns the slot and gives it
// back with `unregister(session, handle)`; a stale owner (a supervisor
// that outlived its turn) cannot remove a newer turn's registration.
// Compactions take `compaction_lock` first and set the flag while holding
// it; the lock, not the flag, keeps two compactions of a session apart.
//
// Every operation is synchronous and holds one short lock of its own
// collection, never two; safe from any thread or task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/turns/frames.h"
#include "core/json.h"
#include "platform/rt/mutex.h"

namespace veltrani::api {

// A dismissal that came in while the session's turn ran, applied once the
// turn has ended.
struct ParkedDismissal {
  struct Question {
    std::string call_id;
    core::Json details;  // the learner's payload, "dismissed": true
  };
  struct Problem {
    std::string call_id;  // the practice problem's call
  };
  std::variant<Question, Problem> value;
};

class TurnRegistry {
 public:
  // A fresh handle, or none while the session already has a turn.
  std::shared_ptr<TurnHandle> try_register(std::string_view session);
  // Removes the registration only when it is `handle`'s.
  void unregister(std::string_view session, const TurnHandle& handle);
  std::shared_ptr<TurnHandle> get(std::string_view session) const;
  bool busy(std::string_view session) const;

  void set_notice(std::string_view session, std::string text);
  // Reading leaves the notice in place.
  std::optional<std::string> notice(std::string_view session) const;
  void clear_notice(std::string_view session);

  void park_dismissal(std::string_view session, ParkedDismissal dismissal);
  // The session's whole list in arrival order, which is then empty.
  std::vector<ParkedDismissal> take_parked(std::string_view session);
  // Drops the parked dismissals, then the notice; turns and compaction
  // state stay.
  void discard_chat(std::string_view session);

  void set_compacting(std::string_view session, bool compacting);
  bool compacting(std::string_view session) const;
  // The same lock for a session every time; made on first use, kept for
  // the life of the core.
  std::shared_ptr<rt::AsyncMutex> compaction_lock(std::string_view session);

 private:
  template <class T>
  using ById = std::map<std::string, T, std::less<>>;

  mutable std::mutex turns_mu_;
  ById<std::shared_ptr<TurnHandle>> turns_;
  mutable std::mutex notices_mu_;
  ById<std::string> notices_;
  mutable std::mutex parked_mu_;
  ById<std::vector<ParkedDismissal>> parked_;
  mutable std::mutex compacting_mu_;
  std::set<std::string, std::less<>> compacting_;
  mutable std::mutex locks_mu_;
  ById<std::shared_ptr<rt::AsyncMutex>> locks_;
};

}  // namespace veltrani::api
