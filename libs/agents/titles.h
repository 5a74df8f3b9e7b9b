// Names a study session after its first exchange: the learner's opening
// message and the tutor's first reply are handed to a model, whose answer
// is cleaned into a short title or rejected (a refusal, a preamble, no
// letters, more than ten words). Lengths count characters, not bytes.
// Everything but `generate_title` is pure.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/one_shot.h"
#include "engine/engine.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::agents::titles {

// The learner's opening and the tutor's first reply, each capped.
struct TitleContext {
  std::string opening;
  std::string reply;
  bool operator==(const TitleContext&) const = default;
};

// What one titling call gave: the model's final reply (its usage is the
// caller's to record) and the cleaned title, none when unusable.
struct TitleAnswer {
  engine::message::AssistantMessage reply;
  std::optional<std::string> title;
};

// Each text is cut to this many characters.
inline constexpr std::size_t kContextChars = 2000;

// The first learner message (trimmed, not blank) and the prose of the
// tutor's answers before the next learner message: text blocks and the
// texts handed to the learner through tool calls, blank lines between
// them. None when either is missing, so nothing is titled yet.
std::optional<TitleContext> title_context(const store::SessionRecord& record);

// The first `kContextChars` characters; no ellipsis.
std::string cap_chars(std::string_view text);

// The system prompt of the titling call.
std::string_view system_prompt();

// One model call for the title; the session id goes into the request.
rt::Task<std::expected<TitleAnswer, CallFailure>> generate_title(std::shared_ptr<engine::Engine> engine,
                                                                 TitleContext context, std::string session_id);

// The title made from a model's answer, or none when it cannot serve as
// one. A returned title needs no further cleaning.
std::optional<std::string> sanitize_title(std::string_view answer);

}  // namespace veltrani::agents::titles
