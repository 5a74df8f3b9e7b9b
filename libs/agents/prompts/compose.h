// How the tutor's system prompts are put together: fixed Markdown sections,
// each opened by a "# " heading, joined by a horizontal rule; variants made
// by replacing the first occurrence of an exact sentence; and the two
// closing fragments (background jobs, the session's subject) that every
// kind of tutor ends with.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/turn/kinds.h"
#include "store/subjects/subject.h"

namespace veltrani::agents::prompts {

// A blank line, a line "---", a blank line.
inline constexpr std::string_view kSeparator = "\n\n---\n\n";

// The pieces that are not empty or white space only, joined by kSeparator.
std::string compose(std::span<const std::string_view> pieces);
std::string compose(std::initializer_list<std::string_view> pieces);

// `text` with the first occurrence of `from` replaced by `to`; unchanged
// when `from` does not occur.
std::string replace_first(std::string text, std::string_view from, std::string_view to);

// The session's subject as the prompts need it.
struct PromptSubject {
  std::string label;                      // the discipline's display label
  std::optional<std::string> book_title;  // the session's default textbook
  bool general = false;                   // learned for its own sake, no course
  store::DisciplineFamily family = store::DisciplineFamily::Other;

  friend bool operator==(const PromptSubject&, const PromptSubject&) = default;
};

// "# Background jobs" naming the agent's job tools; none without any.
std::optional<std::string> jobs_fragment(const turn::JobToolSet& jobs);
// "# This session's subject"; none without a subject. The book is named
// only when `show_book` is set and the subject has one.
std::optional<std::string> subject_fragment(const std::optional<PromptSubject>& subject, bool show_book);

// The pieces, then the jobs fragment, then the subject fragment, composed.
std::string close(std::span<const std::string_view> pieces, const turn::JobToolSet& jobs,
                  const std::optional<PromptSubject>& subject, bool show_book);

}  // namespace veltrani::agents::prompts
