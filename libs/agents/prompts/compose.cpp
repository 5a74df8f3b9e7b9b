/*
 * Assembles prompt text from Markdown pieces. close is the outermost step: it builds the jobs and
 * subject fragments, appends those that exist to the caller's pieces and hands the list to
 * compose, which drops blank ones and puts separators between the rest.
 */
#include "agents/prompts/compose.h"

#include <vector>

#include "agents/prompts/sections.h"
#include "core/utf8.h"

namespace veltrani::agents::prompts {

std::string compose(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  // An upper bound: it counts blank pieces and one separator too many, so the appends below need
  // no reallocation.
  for (std::string_view p : pieces) size += p.size() + kSeparator.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) {
    // Trimming serves only this test; a kept piece is appended with its own white space. As kept
    // pieces are not empty, a non-empty `out` means that a separator is due.
    if (core::utf8::trim(p).empty()) continue;
    if (!out.empty()) out += kSeparator;
    out += p;
  }
  return out;
}

std::string compose(std::initializer_list<std::string_view> pieces) {
  return compose(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  // Searching for an empty string succeeds at position 0, which would put `to` in front of the
  // text.
  if (from.empty()) return text;
  if (const std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::optional<std::string> jobs_fragment(const turn::JobToolSet& jobs) {
  const std::vector<std::string_view> names = jobs.names();
  if (names.empty()) return std::nullopt;
  std::string out = "# Background jobs\n\nThe ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  out += names.size() == 1 ? " tool" : " tools";
  out += " dispatch asynchronous background work: the call resolves immediately with an acknowledgment, your turn "
         "continues, and the result arrives later as a new message.\n\n";
  out += text::kJobRules;
  return out;
}

std::optional<std::string> subject_fragment(const std::optional<PromptSubject>& subject, bool show_book) {
  if (!subject) return std::nullopt;
  // Both the caller's flag and a title are needed, so the dereferences below are reached only with
  // a title present.
  const bool book = show_book && subject->book_title.has_value();
  std::string out = "# This session's subject\n\nThis session's subject is " + subject->label;
  if (!subject->general) {
    if (book) out += "; default OpenStax book: " + *subject->book_title;
  } else {
    out += ", learned for its own sake (no course)";
    if (book) out += "; OpenStax book on hand: " + *subject->book_title;
  }
  out += ".";
  return out;
}

std::string close(std::span<const std::string_view> pieces, const turn::JobToolSet& jobs,
                  const std::optional<PromptSubject>& subject, bool show_book) {
  // Named locals, because `all` holds views into both strings until compose has copied them.
  const std::optional<std::string> job_text = jobs_fragment(jobs);
  const std::optional<std::string> subject_text = subject_fragment(subject, show_book);
  std::vector<std::string_view> all(pieces.begin(), pieces.end());
  if (job_text) all.push_back(*job_text);
  if (subject_text) all.push_back(*subject_text);
  return compose(all);
}

}  // namespace veltrani::agents::prompts
