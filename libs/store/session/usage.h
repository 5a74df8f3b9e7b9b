// Token accounting stored with a session: one model call (CallUsage), one
// tutoring turn (TurnUsage), one background stage (StageUsage), and one
// knowledge-extraction run (RunUsage with its Stages).
//
// Unlike the transcript, these read strictly: a count that is not a
// non-negative JSON integer, a repeated named key or a missing "id" /
// "startedAt" makes the whole session file unreadable. Null reads as absent
// for optional keys. Keys a record does not name are kept in `extra` and
// written after its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace veltrani::store {

struct CallUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> cache_write_1h_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  core::Json extra = core::Json::object();

  static std::expected<CallUsage, std::string> from_json(const core::Json& v);
};

struct TurnUsage {
  std::string id;
  std::optional<std::string> message_id;
  std::optional<std::string> at;
  std::optional<std::string> model;
  std::vector<CallUsage> steps;
  core::Json extra = core::Json::object();

  static std::expected<TurnUsage, std::string> from_json(const core::Json& v);
};

struct StageUsage {
  std::optional<std::string> model;  // "{provider}:{model id}"
  std::vector<CallUsage> steps;
  core::Json extra = core::Json::object();

  static std::expected<StageUsage, std::string> from_json(const core::Json& v);
};

struct Stages {
  std::optional<StageUsage> extractor;
  std::optional<StageUsage> auditor;
  core::Json extra = core::Json::object();

  static std::expected<Stages, std::string> from_json(const core::Json& v);
};

struct RunUsage {
  std::string started_at;
  std::optional<std::string> at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<core::Json> stats;
  std::optional<Stages> stages;
  core::Json extra = core::Json::object();

  static std::expected<RunUsage, std::string> from_json(const core::Json& v);
};

core::Json to_json(const CallUsage& u);
core::Json to_json(const TurnUsage& u);
core::Json to_json(const StageUsage& u);
core::Json to_json(const Stages& s);
core::Json to_json(const RunUsage& r);

}  // namespace veltrani::store
