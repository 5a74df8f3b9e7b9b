/*
 * Turns one line of JSON output into a typed `CliLine`. `parse_line` parses the text, branches on
 * the top-level "type" string and passes the value on to a reader for that kind of line. The
 * readers chain `field` lookups without null checks, because an absent parent simply yields an
 * absent child, which ends as a default. No state is kept between calls, so matching block starts,
 * deltas and stops by index is left to the caller.
 */
#include "bridge/stream.h"

#include "bridge/json_read.h"

namespace veltrani::bridge::stream {

using core::Json;
using detail::field;
using detail::text;
using detail::whole;

namespace {

// Absent and ill-typed strings both become "", so callers cannot tell them from a real empty
// string: an "id" of 3 reads as "".
std::string text_or_empty(const Json* v) {
  auto t = text(v);
  return t ? std::string(*t) : std::string();
}

BlockStart read_block_start(const Json* block) {
  // An empty optional equals no literal, so a missing or non-string type falls through to `Other`.
  auto type = text(field(block, "type"));
  if (type == "text") return {BlockStart::Text{}};
  if (type == "thinking") return {BlockStart::Thinking{}};
  if (type == "tool_use" || type == "mcp_tool_use") {
    return {BlockStart::ToolUse{text_or_empty(field(block, "id")), text_or_empty(field(block, "name"))}};
  }
  return {BlockStart::Other{}};
}

BlockDelta read_block_delta(const Json* delta) {
  auto type = text(field(delta, "type"));
  if (type == "text_delta") return {BlockDelta::Text{text_or_empty(field(delta, "text"))}};
  if (type == "input_json_delta") return {BlockDelta::InputJson{text_or_empty(field(delta, "partial_json"))}};
  if (type == "thinking_delta") return {BlockDelta::Thinking{text_or_empty(field(delta, "thinking"))}};
  if (type == "signature_delta") return {BlockDelta::Signature{}};
  return {BlockDelta::Other{}};
}

UsagePatch usage_of(const Json* usage) { return usage ? UsagePatch::from_value(*usage) : UsagePatch{}; }

ApiEvent read_event(const Json* event) {
  auto type = text(field(event, "type"));
  // A missing index, -1 and 1.5 all give 0, so 0 does not prove that the event named block 0.
  auto index = [&] { return whole(field(event, "index")).value_or(0); };
  if (type == "message_start") return {ApiEvent::MessageStart{usage_of(field(field(event, "message"), "usage"))}};
  if (type == "content_block_start") {
    return {ApiEvent::ContentBlockStart{index(), read_block_start(field(event, "content_block"))}};
  }
  if (type == "content_block_delta") return {ApiEvent::ContentBlockDelta{index(), read_block_delta(field(event, "delta"))}};
  if (type == "content_block_stop") return {ApiEvent::ContentBlockStop{index()}};
  if (type == "message_delta") {
    // Usage sits beside "delta" in the event, while the stop reason sits inside it. A null reason
    // stays absent, which `map_stop_reason` reports as a failure.
    ApiEvent::MessageDelta d{usage_of(field(event, "usage")), std::nullopt};
    if (auto reason = text(field(field(event, "delta"), "stop_reason"))) d.stop_reason = std::string(*reason);
    return {std::move(d)};
  }
  if (type == "message_stop") return {ApiEvent::MessageStop{}};
  return {ApiEvent::Other{}};
}

CliLine::Assistant read_assistant(const Json& line) {
  const Json* error = field(line, "error");
  // The fallback depends on the key being absent, not on its value: a top-level null is still
  // found and hides an error inside the message.
  if (!error) error = field(field(line, "message"), "error");
  CliLine::Assistant a;
  if (!error) return a;
  if (error->is_object()) {
    if (const Json* type = field(error, "type")) {
      // Once "type" is there it decides, whatever its kind.
      if (auto t = text(type)) a.error = std::string(*t);
    } else if (auto code = text(field(error, "code"))) {
      a.error = std::string(*code);
    }
    if (auto message = text(field(error, "message"))) a.error_detail = std::string(*message);
  } else if (auto t = text(error); t && !t->empty()) {
    a.error = std::string(*t);
    // A bare string has no message of its own, so the detail comes from the line's first text
    // block.
    a.error_detail = first_text_content(line);
  }
  return a;
}

CliLine::User read_user(const Json& line) {
  CliLine::User u;
  const Json* content = field(field(line, "message"), "content");
  if (!content || !content->is_array()) return u;
  for (const auto& block : *content) {
    if (text(field(block, "type")) != "tool_result") continue;
    // An empty id is kept, but a missing or non-string one is skipped. Order and duplicates are
    // preserved.
    if (auto id = text(field(block, "tool_use_id"))) u.tool_result_ids.emplace_back(*id);
  }
  return u;
}

CliLine::Result read_result(const Json& line) {
  CliLine::Result r;
  auto subtype = text(field(line, "subtype"));
  r.subtype = subtype ? std::string(*subtype) : std::string("unknown");
  const Json* flag = field(line, "is_error");
  bool flagged = flag && flag->is_boolean() && flag->get<bool>();
  // Success needs both the word "success" and no true flag. A non-boolean flag such as "yes"
  // counts as unset, and a missing subtype has become "unknown", hence an error.
  r.is_error = !(r.subtype == "success" && !flagged);
  // Any string here ends the reading, even an empty one, so "errors" is consulted only when
  // "result" is absent or not a string.
  if (auto result = text(field(line, "result"))) {
    if (!result->empty()) r.text = std::string(*result);
    return r;
  }
  const Json* errors = field(line, "errors");
  if (!errors || !errors->is_array()) return r;
  std::string joined;
  bool first = true;
  for (const auto& e : *errors) {
    auto piece = e.is_string() ? text(&e) : text(field(e, "message"));
    if (!piece) continue;
    // The flag, not the emptiness of `joined`, decides on the separator: "" then "b" gives "; b".
    if (!first) joined += "; ";
    joined += *piece;
    first = false;
  }
  if (!joined.empty()) r.text = std::move(joined);
  return r;
}

}  // namespace

UsagePatch UsagePatch::from_value(const Json& usage) {
  // The values are positional and share one type, so a swapped pair would still compile. Absent
  // stays distinct from a reported 0.
  return UsagePatch{whole(field(usage, "input_tokens")), whole(field(usage, "output_tokens")),
                    whole(field(usage, "cache_read_input_tokens")),
                    whole(field(usage, "cache_creation_input_tokens"))};
}

std::optional<CliLine> parse_line(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  auto type = text(field(v, "type"));
  // Valid JSON that is no object, such as 42, also ends here.
  if (!type) return CliLine{CliLine::Other{}};
  if (*type == "stream_event") return CliLine{CliLine::Stream{read_event(field(v, "event"))}};
  if (*type == "system") {
    auto subtype = text(field(v, "subtype"));
    if (subtype == "init") return CliLine{CliLine::SystemInit{}};
    return CliLine{CliLine::System{subtype ? std::string(*subtype) : std::string()}};
  }
  if (*type == "assistant") return CliLine{read_assistant(v)};
  if (*type == "user") return CliLine{read_user(v)};
  if (*type == "result") return CliLine{read_result(v)};
  if (*type == "rate_limit_event") return CliLine{CliLine::RateLimit{}};
  return CliLine{CliLine::Other{}};
}

std::expected<engine::StopReason, std::string> map_stop_reason(std::optional<std::string_view> reason) {
  if (!reason) return std::unexpected(std::string("message ended with no stop reason"));
  if (*reason == "end_turn" || *reason == "pause_turn" || *reason == "stop_sequence") return engine::StopReason::Stop;
  if (*reason == "max_tokens") return engine::StopReason::Length;
  if (*reason == "tool_use") return engine::StopReason::ToolUse;
  if (*reason == "refusal") return std::unexpected(std::string("model refused"));
  return std::unexpected("unrecognized stop reason: " + std::string(*reason));
}

std::optional<std::string> first_text_content(const Json& line) {
  const Json* content = field(field(line, "message"), "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const auto& block : *content) {
    if (text(field(block, "type")) != "text") continue;
    auto t = text(field(block, "text"));
    if (t && !t->empty()) return std::string(*t);
    // Returning instead of continuing makes an empty first text block hide later ones; blocks of
    // other types are passed over.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace veltrani::bridge::stream
