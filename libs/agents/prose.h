// Repairs prose that a model wrote with its line breaks escaped twice, so
// that the learner would see a backslash and an "n" instead of a new line.
// A text shows the symptom when it holds a backslash and no real line feed;
// then \n becomes a line feed, \t a space and \r\n one line feed, except
// inside mathematics ($...$, $$...$$, \(...\), \[...\]), inline code (one or
// two backticks) and LaTeX commands that begin with n or t (\nabla, \theta,
// \text...). Unmatched delimiters never swallow the rest of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltrani::agents::prose {

// The healed text, or nothing when the text needs no change.
std::optional<std::string> heal_prose(std::string_view text);

// Heals the string under `key` of a JSON object, or each string element of
// an array there; anything else is left alone. A string is replaced only
// when healing changes it. Returns whether anything was replaced.
bool heal_str_at(core::Json& object, std::string_view key);

// Heals, in place, the prose fields that the tutor's own tool `tool_name`
// takes ("quiz" questions and options, "problem" statements, "send_to_user"
// messages, ...). Other tools and arguments that are not an object are
// left alone. Returns whether anything was replaced.
bool heal_tool_arguments(std::string_view tool_name, core::Json& arguments);

}  // namespace veltrani::agents::prose
