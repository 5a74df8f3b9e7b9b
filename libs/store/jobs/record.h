// JobRecord: one background job as its file in the data folder's "jobs"
// folder holds it: which session and tool call started it, what the call
// asked for, its status and latest progress line, its outcome and model
// usage, and whether the outcome has been handed back to the session.
//
// Reading is strict: the named keys may come in any order but only once;
// "id", "kind", "chatId", "toolCallId" and "activity" must be texts (a
// missing "activity" reads as ""); the enumerations are their exact texts,
// or an object whose one key is such a text with the value null. A null
// optional key reads as absent. Keys the record does not name are carried,
// in the order read, and written after its own (the same inside
// "delivery"). The record's operations change it in memory only and look
// at no status: whoever saves them decides when they apply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltrani::store {

enum class JobStatus : std::uint8_t { Running, Done, Error };
enum class DeliveryKind : std::uint8_t { Result, Abort };
enum class DeliveryStatus : std::uint8_t { Pending, Delivered };

// "running", "done", "error"; "result", "abort"; "pending", "delivered".
std::string_view to_string(JobStatus status);
std::string_view to_string(DeliveryKind kind);
std::string_view to_string(DeliveryStatus status);

struct Delivery {
  DeliveryKind kind = DeliveryKind::Result;
  DeliveryStatus status = DeliveryStatus::Pending;
  core::Json extra = core::Json::object();
};

struct JobRecord {
  std::string id;
  std::string kind;  // "research", "demo", "visual", "pdf", or any text
  std::string chat_id;
  std::string tool_call_id;
  std::optional<core::Json> input;
  JobStatus status = JobStatus::Running;
  std::string activity;
  std::optional<Delivery> delivery;
  std::optional<core::Json> result;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<core::Json> usage;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  core::Json extra = core::Json::object();

  // Running, empty activity, both stamps `now`, nothing else.
  static JobRecord create(std::string id, std::string kind, std::string chat_id, std::string tool_call_id,
                          std::string now);

  // Done; the result replaced; delivery {result, pending}; error kept.
  void complete_with_result(core::Json value, std::string now);
  // Error; error and code replaced; delivery {result, pending}; result kept.
  void complete_with_error(std::string message, std::string code, std::string now);
  // Error "aborted by learner", code "aborted_by_learner"; delivery
  // {abort, pending}; result kept.
  void abort_by_learner(std::string now);
  // A delivery becomes "delivered"; "updatedAt" is stamped either way.
  void mark_delivered(std::string now);

  // The reading rules above; errors in the usual typed-reader forms
  // ("missing field `status`", "duplicate field `kind`", ...).
  static std::expected<JobRecord, std::string> from_json(core::Json&& v);
  static std::expected<JobRecord, std::string> from_json(const core::Json& v) { return from_json(core::Json(v)); }
  // A whole file's text: a parse or reading fault names its line and column
  // (for a missing key, the end of the object that lacks it).
  static std::expected<JobRecord, std::string> parse(std::string_view text, std::size_t readable_after = 0);
};

// The keys in their fixed order, optional ones only when present, then the
// carried keys.
core::Json to_json(const JobRecord& record);
core::Json to_json(const Delivery& delivery);

}  // namespace veltrani::store
