// The prompt fragment for a learner's request to explain a passage they
// selected from earlier in the conversation.
#pragma once

#include <string>
#include <string_view>

namespace veltrani::agents::prompts {

// The text trimmed of surrounding white space, each line prefixed "> ".
std::string block_quote(std::string_view text);

// "# The learner asked you to explain a passage" with the passage, its
// surrounding text (when not blank) and what to do: a Repair moment for a
// teacher, a short detour back to the open problem in practice.
std::string explain_fragment(bool practice, std::string_view passage, std::string_view context);

}  // namespace veltrani::agents::prompts
