/*
 * Runs attach actions and removals against a session and turns the results into replies.
 * from_paths checks the caller and the list, then runs run_batch as one pool job under the
 * session's lock, and respond shapes the answer; remove wraps remove_sync in the same lock. Copies
 * on disk and the session record are changed in two separate steps: close_batch stores copies
 * first and takes them back when the record cannot name them, while remove_sync changes the record
 * first and deletes the copy after. Refusals travel as ApiError values, and exceptions inside a
 * job become text answered with a 500.
 */
#include "api/routes/attachments.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "api/routes/chats.h"
#include "api/state.h"
#include "core/timefmt.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::routes::attachments {

namespace {

constexpr std::string_view kTarget = "veltrani_api::attachments";

namespace as = store::attachstore;

// Indexed by the numeric value of store::SkipReason in skipped_json, so the order must follow that
// enum, and a new enumerator needs its word here. Clients see these words as "reason".
constexpr std::array<std::string_view, 5> kReasons{"too_large", "junk", "hidden", "cap", "unreadable"};

core::Json skipped_json(const std::vector<store::Skipped>& skipped) {
  core::Json out = core::Json::array();
  for (const auto& s : skipped) {
    out.push_back({{"path", s.path}, {"reason", kReasons[static_cast<std::size_t>(s.reason)]}});
  }
  return out;
}

// True for an empty list as well, so respond tests that something was skipped before it asks.
bool all_reasons(const std::vector<store::Skipped>& skipped, store::SkipReason reason) {
  return std::ranges::all_of(skipped, [&](const store::Skipped& s) { return s.reason == reason; });
}

// One answer for a wrong shape, a blank entry and a relative path alike, so a client cannot tell
// from it which element was refused.
ApiError bad_paths() {
  return ApiError::coded(400, "bad_path", "paths must be a non-empty list of absolute local paths");
}

// A change of the session record that may refuse with an answer of its own.
struct Refusal {
  ApiError error;
  Refusal(const store::StoreError& e) : error(ApiError::from_store(e)) {}  // NOLINT: ChatStore::update builds it
  // Implicit, so that a change can return std::unexpected(ApiError) where the expected's error
  // type is Refusal.
  Refusal(ApiError e) : error(std::move(e)) {}                             // NOLINT
};

// The action's result, or the text of the failure that kept the job from
// running to its end.
struct Attached {
  std::expected<Outcome, ApiError> result;
  // One {"path", "error"} object per path that add_path refused. It stays apart from the result
  // because such a path does not fail the action.
  core::Json errors = core::Json::array();
};

}  // namespace

// 100 × 1,048,576 = 104,857,600 bytes for one file, 500 × 1,048,576 = 524,288,000 bytes in total,
// and 2,000 files. The messages in respond spell out the same limits, so change both together.
as::AttachCaps attach_caps() { return as::AttachCaps{104857600, 524288000, 2000}; }

// Arguments are taken by value because the coroutine may suspend while it waits, and references
// could outlive what they point to.
rt::Task<rt::AsyncMutex::Guard> lock_session(std::shared_ptr<AppState> state, std::string session) {
  // Keyed by the data folder as well: each core of a process (tests run
  // several) keeps its own, and one folder is never changed by two actions
  // at once.
  static std::mutex registry_mutex;
  // Entries stay for the life of the process. Erasing one while an action holds or awaits its
  // mutex would let the next caller create a second mutex for the same session.
  static std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>> registry;
  std::shared_ptr<rt::AsyncMutex> mutex;
  {
    std::string key = state->attachments->root().string();
    // A path cannot contain a NUL, so the two halves stay distinct. Without it, folder "/d1" with
    // session "2" and folder "/d" with session "12" would both give "/d12".
    key.push_back('\0');
    key += session;
    std::lock_guard guard(registry_mutex);
    auto it = registry.find(key);
    if (it == registry.end()) it = registry.emplace(std::move(key), std::make_shared<rt::AsyncMutex>()).first;
    mutex = it->second;
  }
  // The registry's lock ended with the block above: a std::mutex must not be held across a
  // suspension, since the coroutine may resume on another thread.
  auto guard = co_await mutex->lock();
  co_return guard;
}

std::expected<Opened, ApiError> open_batch(AppState& state, const std::string& session, as::AttachCaps caps) {
  auto loaded = state.chats->load(session);
  if (!loaded) return std::unexpected(ApiError::from_store(loaded.error()));
  const store::SessionRecord* record = loaded->view();
  if (record == nullptr) return std::unexpected(ApiError::unknown_session());

  std::unordered_set<std::string> keep;
  // Storage ids, not attachment ids: several records can name one stored copy, and the set merges
  // them.
  for (const auto& a : record->attachments) keep.emplace(a.storage_id());
  // Relies on the session's lock. A copy that another action had committed but not yet recorded
  // would look like an orphan here and be deleted.
  state.attachments->sweep_orphans(session, keep);

  auto batch = state.attachments->begin(session, caps);
  if (!batch) return std::unexpected(ApiError::from_store(batch.error()));
  return Opened{std::move(*batch), record->attachments};
}

std::expected<Outcome, ApiError> close_batch(AppState& state, const std::string& session, Opened opened) {
  // Ends the upload still open, if any. Attach by path opens none and passes through here too.
  if (auto ended = opened.batch.upload_end(); !ended) return std::unexpected(ApiError::from_store(ended.error()));

  Outcome outcome;
  // Taken before the commit, which consumes the batch.
  outcome.skipped = opened.batch.take_skipped();
  auto committed = std::move(opened.batch).commit(opened.existing, core::timefmt::now_iso());
  if (!committed) return std::unexpected(ApiError::from_store(committed.error()));
  // Nothing to record, so the session file is left untouched; the skipped files still reach the
  // answer.
  if (committed->records.empty()) return outcome;

  // Appends to the record as update hands it over, not to opened.existing. The result has three
  // cases: an error, an empty value when there is no session to change, or the change made.
  auto updated = state.chats->update(session, [&](store::SessionRecord& r) -> std::expected<void, store::StoreError> {
    r.attachments.insert(r.attachments.end(), committed->records.begin(), committed->records.end());
    // Recomputed instead of added up, because a shared copy counts once: two records of the same
    // 5-byte file give 5, not 10.
    r.attachments_bytes = store::attachments::stored_bytes(r.attachments);
    return {};
  });
  if (!updated) {
    // Created copies alone: a reused one still belongs to an earlier record. A failed removal is
    // ignored, as the next open_batch sweeps what is left.
    for (const auto& storage : committed->created) (void)state.attachments->remove_storage(session, storage);
    return std::unexpected(ApiError::from_store(updated.error()));
  }
  if (!*updated) {
    // A session file that is still there was written by a newer version:
    // its copies are not ours to delete, only the ones just made.
    if (state.chats->exists(session)) {
      for (const auto& storage : committed->created) (void)state.attachments->remove_storage(session, storage);
    } else {
      (void)state.attachments->remove_session(session);
    }
    return std::unexpected(ApiError::unknown_session());
  }
  outcome.attachments = std::move(committed->records);
  return outcome;
}

std::expected<Outcome, ApiError> run_batch(AppState& state, const std::string& session, as::AttachCaps caps,
                                           const Fill& fill) {
  auto opened = open_batch(state, session, caps);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A failed fill returns before close_batch, so nothing is committed and the batch is destroyed
  // with `opened`.
  if (auto filled = fill(opened->batch); !filled) return std::unexpected(std::move(filled.error()));
  return close_batch(state, session, std::move(*opened));
}

Reply respond(AppState& state, const std::string& session, const Outcome& outcome,
              const std::optional<core::Json>& errors) {
  const bool no_errors = !errors || errors->empty();
  // A refusal needs nothing attached, something skipped and no path error, and then a single
  // shared reason. One too_large file beside one cap file therefore gets a 200 that lists both.
  if (outcome.attachments.empty() && !outcome.skipped.empty() && no_errors) {
    std::optional<ApiError> refusal;
    if (all_reasons(outcome.skipped, store::SkipReason::TooLarge)) {
      refusal = ApiError::coded(400, "too_large", "nothing was attached: every file is over the 100 MB limit");
    } else if (all_reasons(outcome.skipped, store::SkipReason::Cap)) {
      refusal = ApiError::coded(400, "cap_exceeded",
                                "nothing was attached: the attach limit (500 MB / 2,000 files) was reached");
    }
    if (refusal) {
      refusal->body["skipped"] = skipped_json(outcome.skipped);
      return std::unexpected(std::move(*refusal));
    }
  }
  if (!outcome.attachments.empty()) state.events.emit(AppEvent::record_changed(session));
  core::Json list = core::Json::array();
  for (const auto& a : outcome.attachments) list.push_back(a.to_value());
  core::Json body = {{"attachments", std::move(list)}, {"skipped", skipped_json(outcome.skipped)}};
  // An empty list is still written: attach by path shows "errors": [] where a caller passing no
  // list gets no such key.
  if (errors) body["errors"] = *errors;
  return json_response(200, body);
}

// --- Attach by path ------------------------------------------------------------

rt::Task<Reply> from_paths(Call& call) {
  // Paths name files on this machine: only a request that the bearer layer
  // marked as the local client's may use them.
  const Caller* caller = call.caller();
  // A missing caller counts as remote. The check comes before the session is loaded, so the answer
  // is the same whether or not the session exists.
  if (caller == nullptr || !caller->is_local()) {
    co_return std::unexpected(ApiError::coded(403, "remote_paths_unsupported",
                                              "this server is remote: attach files by uploading them, not by path"));
  }
  auto state = call.state;
  const std::string id(call.capture("id"));
  auto load = [state, id] { return api::chats::load_session(*state, id); };
  // Answers an unknown session before the lock is awaited. open_batch loads the record again,
  // because it may change or vanish until the lock is held.
  auto record = co_await rt::spawn_blocking(std::move(load));
  if (!record) co_return std::unexpected(std::move(record.error()));

  const core::Json* paths = call.json.is_object() && call.json.contains("paths") ? &call.json["paths"] : nullptr;
  if (paths == nullptr || !paths->is_array() || paths->empty()) co_return std::unexpected(bad_paths());
  std::vector<std::string> list;
  for (const auto& element : *paths) {
    if (!element.is_string()) co_return std::unexpected(bad_paths());
    const auto& text = element.get_ref<const std::string&>();
    // Refuses the empty string too, which front() below depends on.
    if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos) co_return std::unexpected(bad_paths());
    list.push_back(text);
  }
  for (const auto& p : list) {
    if (p.front() != '/') co_return std::unexpected(bad_paths());
  }

  // Two layers of failure: the outer text is a caught exception, while a refusal by the store or
  // the caps sits in Attached::result.
  auto job = [state, id, list = std::move(list)]() -> std::expected<Attached, std::string> {
    try {
      Attached out;
      Fill fill = [&](as::Batch& batch) -> std::expected<void, ApiError> {
        for (const auto& p : list) {
          // A path that cannot be added is noted and the loop goes on, so the good paths of a
          // mixed list are still attached.
          if (auto added = batch.add_path(p); !added) out.errors.push_back({{"path", p}, {"error", added.error()}});
        }
        return {};
      };
      out.result = run_batch(*state, id, attach_caps(), fill);
      return out;
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto held = co_await lock_session(state, id);
  auto attached = co_await rt::spawn_blocking(std::move(job));
  held.unlock();
  if (!attached) co_return std::unexpected(ApiError::message(500, "attach failed: " + attached.error()));
  if (!attached->result) co_return std::unexpected(std::move(attached->result.error()));
  co_return respond(*state, id, *attached->result, attached->errors);
}

// --- Removal -------------------------------------------------------------------

namespace {

// The caller holds the session's attach lock.
std::expected<void, ApiError> remove_sync(AppState& state, const std::string& id, const std::string& aid) {
  // Returns the storage id whose copy may now be deleted, or nullopt while another record still
  // names it.
  auto change = [&](store::SessionRecord& r) -> std::expected<std::optional<std::string>, Refusal> {
    auto it = std::ranges::find(r.attachments, aid, &store::Attachment::id);
    if (it == r.attachments.end()) {
      return std::unexpected(ApiError::coded(404, "unknown_attachment", "no such attachment in this session"));
    }
    if (it->sent) {
      return std::unexpected(ApiError::coded(409, "already_sent", "a sent attachment belongs to the conversation"));
    }
    // Copied out before the erase, which destroys the record that `it` points to.
    std::string storage(it->storage_id());
    r.attachments.erase(it);
    r.attachments_bytes = store::attachments::stored_bytes(r.attachments);
    bool shared = std::ranges::any_of(r.attachments, [&](const store::Attachment& a) { return a.storage_id() == storage; });
    return shared ? std::nullopt : std::optional<std::string>(std::move(storage));
  };
  auto updated = state.chats->update(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  // The outer optional is empty when the session is gone, the inner one when the copy is still
  // shared.
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  if (const auto& storage = **updated) {
    // The record no longer names the copy, so the removal has happened; a
    // copy that stays is an orphan the next attach action sweeps away.
    if (auto gone = state.attachments->remove_storage(id, *storage); !gone) {
      logging::warn(kTarget, "could not delete a removed attachment's stored copy",
                    {{"chat", id}, {"storage", *storage}, {"error", gone.error().message()}});
    }
  }
  return {};
}

}  // namespace

rt::Task<Reply> remove(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  const std::string aid(call.capture("aid"));
  auto load = [state, id] { return api::chats::load_session(*state, id); };
  auto record = co_await rt::spawn_blocking(std::move(load));
  if (!record) co_return std::unexpected(std::move(record.error()));

  // The outer error is an exception's text and the inner one a refusal such as 404 or 409; each
  // gets its own answer below.
  auto job = [state, id, aid]() -> std::expected<std::expected<void, ApiError>, std::string> {
    try {
      return remove_sync(*state, id, aid);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto held = co_await lock_session(state, id);
  auto removed = co_await rt::spawn_blocking(std::move(job));
  held.unlock();
  if (!removed) co_return std::unexpected(ApiError::message(500, "remove failed: " + removed.error()));
  if (!*removed) co_return std::unexpected(std::move(removed->error()));
  state->events.emit(AppEvent::record_changed(id));
  co_return http::server::Response::empty(204);
}

}  // namespace veltrani::api::routes::attachments
