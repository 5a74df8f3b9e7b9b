/*
 * Builds the prompt text that asks a tutor to explain a selected passage. explain_fragment lays
 * out a heading, the quoted passage, the quoted context if there is some, and one of two fixed
 * closings; block_quote does the quoting for both texts. Nothing is kept between calls: the result
 * depends on the arguments alone.
 */
#include "agents/prompts/explain.h"

#include "core/utf8.h"

namespace veltrani::agents::prompts {
namespace {

constexpr std::string_view kTeachingClose =
    "Treat this as a Repair moment: the learner is saying they do not follow it, so teach before you ask. Explain that "
    "passage and only that, one small step at a time, at their level, building from what they have. Then check "
    "lightly that it landed — one short question, or an invitation to put it in their own words — and a 'not sure' "
    "earns more teaching, not another question. Then offer to pick the lesson back up where it stopped. The plan is "
    "unchanged: this is a detour, not a new direction.";

constexpr std::string_view kPracticeClose =
    "Treat this as a short repair detour: the learner is saying they do not follow it, so explain before you ask. "
    "Explain that passage and only that, one small step at a time, at their level. Check lightly that it landed — one "
    "short question, or an invitation to put it in their own words. Then return the learner to the problem they were "
    "working on: the problem stays open and stays theirs to solve — do not solve it for them.";

}  // namespace

std::string block_quote(std::string_view text) {
  const std::string_view body = core::utf8::trim(text);
  std::string out;
  // The 16 spare bytes cover the marks of a few lines; with more lines the string simply grows.
  out.reserve(body.size() + 16);
  std::size_t start = 0;
  for (;;) {
    // "a\nb" becomes "> a\n> b". Empty text still passes through once and gives "> ".
    const std::size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Drops the CR of a CRLF ending, which would otherwise stay at the end of the quoted line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "> ";
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string explain_fragment(bool practice, std::string_view passage, std::string_view context) {
  std::string out =
      "# The learner asked you to explain a passage\n\nThe learner selected this passage from earlier in the "
      "conversation and asked you to explain it:\n\n";
  out += block_quote(passage);
  // A context of white space only would otherwise be quoted as a bare mark under its own lead-in.
  if (!core::utf8::trim(context).empty()) {
    out += "\n\nIt sits in this surrounding text:\n\n";
    out += block_quote(context);
  }
  out += "\n\n";
  out += practice ? kPracticeClose : kTeachingClose;
  return out;
}

}  // namespace veltrani::agents::prompts
