// The teaching prompt's spliced parts: the section swap that turns the
// mini-lecture into the argument card, and the sources and visuals sections,
// whose lines follow the agent's job tools and the session's textbook.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/turn/kinds.h"

namespace veltrani::agents::prompts {

// `text` with the part from the first `start` up to (not including) the
// first `end` replaced by `replacement`; unchanged unless both occur and
// `end` lies after `start`.
std::string swap_section(std::string_view text, std::string_view start, std::string_view end,
                         std::string_view replacement);

// "# Sources and visuals" for learning outside a course.
std::string general_sources(const turn::JobToolSet& jobs, const std::optional<std::string>& book_title);
// "# Sources, visuals and attribution" for courses in the humanities and
// social sciences.
std::string argument_sources(const turn::JobToolSet& jobs, const std::optional<std::string>& book_title);

// Which textbook the visual guides point at.
struct GuideBook {
  enum class Kind { Title, NoDefault, BuiltIn };
  Kind kind = Kind::BuiltIn;
  std::string title;  // for Kind::Title

  static GuideBook titled(std::string title) { return {Kind::Title, std::move(title)}; }
  static GuideBook no_default() { return {Kind::NoDefault, {}}; }
  static GuideBook built_in() { return {Kind::BuiltIn, {}}; }
};

// "# Visual guides and grounding" for courses in the sciences and other
// fields.
std::string visual_guides(bool visual, const GuideBook& book);

}  // namespace veltrani::agents::prompts
