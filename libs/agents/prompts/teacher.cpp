/*
 * Assembles the parts of a teaching prompt that vary with the session, by appending fixed
 * sentences to a string and choosing some of them by job flags and textbook. The section builders
 * start with their own heading and end without a line break, so the caller decides how sections
 * are joined. Optional sentences begin with a space and are placed between fixed ones, so a bullet
 * reads as continuous prose whether or not they are present. The section swap is independent of
 * the builders and works on any text that holds two markers. Nothing is shared between calls.
 */
#include "agents/prompts/teacher.h"

namespace veltrani::agents::prompts {

// The start marker is dropped and the end marker is kept, so `replacement` must bring its own
// heading and whatever blank line should precede `end`.
std::string swap_section(std::string_view text, std::string_view start, std::string_view end,
                         std::string_view replacement) {
  // Both searches begin at the front of `text`. If `end` also occurs before `start`, that earlier
  // match is the one used, and the text comes back unchanged even when another `end` follows.
  const std::size_t s = text.find(start);
  const std::size_t e = text.find(end);
  // A marker that isn't found gives back the original with no error, so rewording a heading in a
  // section makes its swap silently do nothing. The `e <= s` test also keeps the unsigned `e - s`
  // below from wrapping around.
  if (s == std::string_view::npos || e == std::string_view::npos || e <= s) return std::string(text);
  std::string out;
  out.reserve(text.size() - (e - s) + replacement.size());
  out += text.substr(0, s);
  out += replacement;
  out += text.substr(e);
  return out;
}

// Line breaks close the first two bullets and the last one is left open, so every path yields
// three bullets and no trailing break.
std::string general_sources(const turn::JobToolSet& jobs, const std::optional<std::string>& book_title) {
  std::string out = "# Sources and visuals\n\n";
  out +=
      "- Your own knowledge is the source, held to the accuracy contract: any doubt about a fact, an interpretation or "
      "how the field fits together is checked before you teach it.";
  if (jobs.research) {
    out +=
        " Dispatch `research` for that — recent facts, niche details, fields you know second-hand — and keep teaching "
        "while it runs; reasoning and math stay your own work. When a brief arrives, work it in, correct yourself "
        "openly if it contradicts you, and cite the sources it gives.";
  }
  // Added after the optional research sentence, so the bullet closes the same way with or without
  // that job.
  out += " A doubt you cannot resolve is said aloud and revisited before the session ends.\n";
  // Only the presence of a value is tested; an empty title would still count as a book.
  if (book_title) {
    out += "- Textbooks are optional. This session has an OpenStax book, " + *book_title +
           ": use it where it genuinely helps, and name the chapter when you draw on it.\n";
  } else {
    out +=
        "- Textbooks are optional, and this session has no default book. If an OpenStax book genuinely covers what the "
        "learner is after (`openstax_books` lists them), you may use it and pass its id; otherwise none is needed.\n";
  }
  out +=
      "- Visuals only when they help, never by quota: a Mermaid diagram for a flow, a process, a taxonomy, a "
      "comparison, or how parts relate.";
  if (jobs.visual) {
    out +=
        " The `visual` job for an exact picture where a wrong coordinate would state something false — geometry, a "
        "plot, a map.";
  }
  if (jobs.demo) out += " The `demo` job when the idea is something that changes — then teach with it, naming its controls.";
  // Appended whatever the flags are, so it appears even when no job is offered.
  out += " Before any job, set the idea up in prose.";
  return out;
}

// Of the job flags only `visual` changes this text; `research` and `demo` have no effect. Here
// each later bullet opens with its own line break, so both book branches must end without one.
std::string argument_sources(const turn::JobToolSet& jobs, const std::optional<std::string>& book_title) {
  std::string out = "# Sources, visuals and attribution\n\n";
  if (book_title) {
    out += "- Textbook: this session's default OpenStax book is " + *book_title +
           ". When a card's material is in it, find the section (`openstax_toc`, then `openstax_read`), ground the card "
           "in it, and NAME THE CHAPTER you drew from. When a returned figure fits — a map, a timeline, a chart, a "
           "portrait, a work of art — embed it as a markdown image so the learner actually sees it.";
  } else {
    out +=
        "- Textbooks are optional in this session: there is no default book. If an OpenStax book genuinely covers a "
        "card (`openstax_books` lists them), use it and pass its id, naming the chapter you drew from; otherwise teach "
        "from your own knowledge, verified.";
  }
  out +=
      "\n- Visuals are optional: use one only when it carries the argument better than prose — a timeline for a "
      "sequence of events, a map for places and movements, a relationship diagram for who influenced or answered "
      "whom, a table comparing positions. A Mermaid diagram covers most of these.";
  if (jobs.visual) {
    out +=
        " For an exact picture — a map with real places, a chart of real figures — dispatch the `visual` job with a "
        "self-contained brief and keep lecturing.";
  }
  out += " When none helps, use none — and never describe a visual in place of showing one.";
  out +=
      "\n- Attribute every claim and quotation: who, in what work, when. When a research brief supplies a source, cite "
      "it as the brief gives it.";
  return out;
}

std::string visual_guides(bool visual, const GuideBook& book) {
  // Lands inside the parentheses opened by the next string. The switch has no default case, so a
  // new kind without a case would leave them empty.
  std::string phrase;
  switch (book.kind) {
    case GuideBook::Kind::Title:
      phrase = "default book: " + book.title;
      break;
    case GuideBook::Kind::BuiltIn:
      phrase = "default book: Microbiology";
      break;
    case GuideBook::Kind::NoDefault:
      phrase =
          "this session has no default book: pick the fitting one with `openstax_books` and pass its id to every "
          "OpenStax call";
      break;
  }
  std::string out =
      "# Visual guides and grounding\n\nEvery card's mini-lecture carries at least one REAL visual, built from every "
      "resource available:\n\n- OpenStax first — the authoritative openly licensed textbook source (";
  out += phrase;
  out +=
      "); each book states its own license. Before writing a card's lecture, find its section (`openstax_toc`, then "
      "`openstax_read`). When a returned figure fits, EMBED it as a markdown image so the student actually sees it — "
      "never a bare link, never a description of a figure in its place.\n";
  // Exactly one fallback for a missing figure is written. Neither ends in a line break, because
  // the closing paragraph supplies the blank line.
  if (visual) {
    out +=
        "- When no textbook figure fits, dispatch the `visual` job with a self-contained brief for a real labeled "
        "diagram, say in a sentence that it is coming, and keep lecturing; when it arrives, teach with it.";
  } else {
    out +=
        "- When no textbook figure fits and the idea is a flow, a cycle or a relationship, draw it as a Mermaid "
        "diagram; otherwise say plainly that no fitting figure is available — never describe a figure in place of "
        "showing one.";
  }
  out +=
      "\n\nTeach for deep conceptual understanding: build intuition, connect each idea to what the student already "
      "knows, and ground every claim in the textbook. NAME THE CHAPTER you drew from — chapter attribution is part of "
      "every OpenStax-grounded claim.";
  return out;
}

}  // namespace veltrani::agents::prompts
