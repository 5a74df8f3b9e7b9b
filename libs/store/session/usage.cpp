/*
 * Converts the usage records to and from JSON. Reading follows the nesting: RunUsage calls Stages,
 * which calls StageUsage, while TurnUsage and StageUsage both read their steps as CallUsage; an
 * error from a nested record is handed up as the error of the outer one. Each from_json gives
 * walk_strict a list of key names and a callback that receives a position in that list, so names
 * and slots or cases must stay in the same order. The to_json overloads write the same keys and
 * add `extra` last.
 */
#include "store/session/usage.h"

#include "store/session/strict_read.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;
using Status = std::expected<void, std::string>;

using detail::assign;

// Starts from an explicit array because a default Json is null: with no steps the loop adds
// nothing, and the result must still be [].
Json steps_json(const std::vector<CallUsage>& steps) {
  Json a = Json::array();
  for (const auto& s : steps) a.push_back(to_json(s));
  return a;
}

// Tests presence, not value: a count of 0 is written as 0, while an absent count leaves the key
// out. Readers can therefore tell "none used" from "not reported".
void put_count(Json& o, std::string_view key, const std::optional<std::uint64_t>& v) {
  if (v) put(o, key, *v);
}
void put_text(Json& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) put(o, key, *v);
}

std::expected<std::vector<CallUsage>, std::string> read_steps(const Json& v) {
  return detail::read_list<CallUsage>(v, [](const Json& e) { return CallUsage::from_json(e); });
}

}  // namespace

std::expected<CallUsage, std::string> CallUsage::from_json(const Json& v) {
  CallUsage u;
  // Pointers in the order of the key names below: index 2 is "cacheReadTokens" and lands in
  // cache_read_tokens. A new count needs an entry at the same position in both lists, and a line
  // in to_json, or values end up in the wrong field.
  std::optional<std::uint64_t>* slots[] = {&u.input_tokens,          &u.output_tokens,
                                           &u.cache_read_tokens,     &u.cache_write_tokens,
                                           &u.cache_write_1h_tokens, &u.reasoning_tokens};
  auto ok = detail::walk_strict(
      v, "struct CallUsage",
      {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens", "cacheWrite1hTokens", "reasoningTokens"},
      [&](int i, const std::string& k, const Json& val) -> Status {
        // A key outside the list arrives with a negative index. It has to be handled before
        // slots[i] is used, which would otherwise read outside the array.
        if (i < 0) {
          detail::put_unique(u.extra, k, val);
          return {};
        }
        return assign(*slots[i], detail::read_opt_count(val));
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return u;
}

std::expected<TurnUsage, std::string> TurnUsage::from_json(const Json& v) {
  TurnUsage u;
  // Records that the key was seen. u.id is an empty string from the start, so the string alone
  // could not show that "id" was missing.
  bool has_id = false;
  auto ok = detail::walk_strict(v, "struct TurnUsage", {"id", "messageId", "at", "model", "steps"},
                                [&](int i, const std::string& k, const Json& val) -> Status {
                                  switch (i) {
                                    case 0: has_id = true; return assign(u.id, detail::read_text(val));
                                    case 1: return assign(u.message_id, detail::read_opt_text(val));
                                    case 2: return assign(u.at, detail::read_opt_text(val));
                                    case 3: return assign(u.model, detail::read_opt_text(val));
                                    // Without a "steps" key the vector just stays empty, which is
                                    // not an error; only "id" is required here.
                                    case 4: return assign(u.steps, read_steps(val));
                                    default: detail::put_unique(u.extra, k, val); return {};
                                  }
                                });
  // The error from the walk goes first, so a malformed record is reported as such and not as one
  // with a missing id.
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!has_id) return std::unexpected(core::json::missing_field("id"));
  return u;
}

std::expected<StageUsage, std::string> StageUsage::from_json(const Json& v) {
  StageUsage u;
  auto ok = detail::walk_strict(v, "struct StageUsage", {"model", "steps"},
                                [&](int i, const std::string& k, const Json& val) -> Status {
                                  switch (i) {
                                    case 0: return assign(u.model, detail::read_opt_text(val));
                                    case 1: return assign(u.steps, read_steps(val));
                                    default: detail::put_unique(u.extra, k, val); return {};
                                  }
                                });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return u;
}

namespace {
// Null becomes a successful result holding no stage, the same state as a missing key. An empty
// object is different: it gives a present stage with no steps, which to_json writes as {"steps":
// []}.
std::expected<std::optional<StageUsage>, std::string> read_opt_stage(const Json& v) {
  if (v.is_null()) return std::optional<StageUsage>();
  auto s = StageUsage::from_json(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<StageUsage>(std::move(*s));
}
}  // namespace

std::expected<Stages, std::string> Stages::from_json(const Json& v) {
  Stages s;
  auto ok = detail::walk_strict(v, "struct Stages", {"extractor", "auditor"},
                                [&](int i, const std::string& k, const Json& val) -> Status {
                                  switch (i) {
                                    case 0: return assign(s.extractor, read_opt_stage(val));
                                    case 1: return assign(s.auditor, read_opt_stage(val));
                                    default: detail::put_unique(s.extra, k, val); return {};
                                  }
                                });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

std::expected<RunUsage, std::string> RunUsage::from_json(const Json& v) {
  RunUsage r;
  bool has_start = false;
  auto ok = detail::walk_strict(
      v, "struct RunUsage", {"startedAt", "at", "durationMs", "stats", "stages"},
      [&](int i, const std::string& k, const Json& val) -> Status {
        switch (i) {
          case 0: has_start = true; return assign(r.started_at, detail::read_text(val));
          case 1: return assign(r.at, detail::read_opt_text(val));
          case 2: return assign(r.duration_ms, detail::read_opt_count(val));
          case 3:
            // Null has to clear the optional. Storing it would leave a present value holding JSON
            // null, and to_json would then write "stats": null instead of omitting the key.
            // Anything else is kept as it is, with no check of its type or content.
            if (val.is_null()) r.stats.reset(); else r.stats = val;
            return {};
          case 4: {
            if (val.is_null()) {
              r.stages.reset();
              return {};
            }
            // Stages is read into a local first, so r.stages is set only from a complete result.
            auto s = Stages::from_json(val);
            if (!s) return std::unexpected(std::move(s.error()));
            r.stages = std::move(*s);
            return {};
          }
          default: detail::put_unique(r.extra, k, val); return {};
        }
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!has_start) return std::unexpected(core::json::missing_field("startedAt"));
  return r;
}

Json to_json(const CallUsage& u) {
  Json o = Json::object();
  put_count(o, "inputTokens", u.input_tokens);
  put_count(o, "outputTokens", u.output_tokens);
  put_count(o, "cacheReadTokens", u.cache_read_tokens);
  put_count(o, "cacheWriteTokens", u.cache_write_tokens);
  put_count(o, "cacheWrite1hTokens", u.cache_write_1h_tokens);
  put_count(o, "reasoningTokens", u.reasoning_tokens);
  detail::put_extra(o, u.extra);
  return o;
}

Json to_json(const TurnUsage& u) {
  Json o = Json::object();
  put(o, "id", u.id);
  put_text(o, "messageId", u.message_id);
  put_text(o, "at", u.at);
  put_text(o, "model", u.model);
  // Written even when empty, unlike the optional keys above, so a turn read without "steps" is
  // saved with "steps": [].
  put(o, "steps", steps_json(u.steps));
  detail::put_extra(o, u.extra);
  return o;
}

Json to_json(const StageUsage& u) {
  Json o = Json::object();
  put_text(o, "model", u.model);
  put(o, "steps", steps_json(u.steps));
  detail::put_extra(o, u.extra);
  return o;
}

Json to_json(const Stages& s) {
  Json o = Json::object();
  // An absent stage leaves its key out, so a stage read as null is not written back.
  if (s.extractor) put(o, "extractor", to_json(*s.extractor));
  if (s.auditor) put(o, "auditor", to_json(*s.auditor));
  detail::put_extra(o, s.extra);
  return o;
}

Json to_json(const RunUsage& r) {
  Json o = Json::object();
  put(o, "startedAt", r.started_at);
  put_text(o, "at", r.at);
  put_count(o, "durationMs", r.duration_ms);
  if (r.stats) put(o, "stats", *r.stats);
  if (r.stages) put(o, "stages", to_json(*r.stages));
  // Goes last so that the unnamed keys follow the record's own. The readers put only keys outside
  // their name list into `extra`, so a record that was read has no clash with the keys above.
  detail::put_extra(o, r.extra);
  return o;
}

}  // namespace veltrani::store
