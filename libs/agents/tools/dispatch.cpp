/*
 * Supplies what the model is told about the four background-job tools: their names, descriptions
 * and argument schemas. The numeric value of a `JobKind` links the parts, since it indexes both
 * the name table and the text table, and `parse_job_kind` turns a table position back into a kind.
 * A `DispatchTool` builds its description once, when constructed, and its schema on each request.
 * No job is started here; `run` just answers an error.
 */
#include "agents/tools/dispatch.h"

#include <array>

namespace veltrani::agents {
namespace {

// Must stay in the order of the `JobKind` enumerators: Visual has the value 2 and so reads
// "visual". Moving an entry in one place alone would give a kind another tool's name.
constexpr std::array<std::string_view, 4> kNames = {"research", "demo", "visual", "pdf"};

// Same order as `kNames`. Each entry is several literals that the language joins, and just the
// comma at its end separates it from the next; without that comma two descriptions would merge and
// the last slot would be left empty.
constexpr std::array<std::string_view, 4> kKindTexts = {
    "Dispatch a background web-research agent with ONE specific question plus a sentence or two of context. Use it "
    "to verify your own understanding before it becomes the learner's: current or fast-moving facts, niche "
    "specifics, secondhand fields, anything whose wrongness would poison the lesson. Never use it to offload "
    "reasoning or math. The researcher sees nothing else of the lesson, so the question must stand alone. The brief "
    "returns with source citations, which you must surface when you use its findings. Don't fan several research "
    "calls out on one question; the researcher multi-angles itself.",

    "Dispatch a background builder that makes a self-contained interactive demo (parameter sweeps, simulations, "
    "animations) and headlessly tests it before it reaches the lesson. Use it when the concept is dynamic and the "
    "learner should operate it. The brief is the builder's entire world (concept, controls, interactions, formulas, "
    "constants); a vague brief makes a vague demo. When the demo arrives, teach WITH it: reference its controls by "
    "name.",

    "Dispatch a background figure-maker that hand-authors one precise SVG figure, renders it, looks at the render, "
    "and iterates until it is correct. Use it for exact spatial pictures (geometry, plots, layouts, labeled "
    "structures) where a wrong coordinate asserts something false; inline diagram blocks remain the tool for flows "
    "and relations. The brief must be fully self-contained: what the figure shows, coordinates, labels, proportions, "
    "orientation. One idea per figure.",

    "Dispatch a background reader over a PDF the learner attached to this session: it triages the document, "
    "extracts and visually reads the relevant pages, and returns a brief WITH PAGE CITATIONS. `path` is the PDF's "
    "path in the attachment list (e.g. `att_…/notes.pdf`); nothing outside the learner's attachments can be opened.",
};

constexpr std::string_view kCommonText =
    "This call resolves immediately and your turn continues: the work runs in the background and its result arrives "
    "later as a new message in this session. Announce what you dispatched and keep teaching around the gap; never "
    "wait or poll for it, and NEVER fabricate its result. If the result arrives contradicting something you said, "
    "correct it openly.";

}  // namespace

// The index is not checked, so `kind` has to be one of the four enumerators.
std::string_view job_kind_name(JobKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

// The comparison is exact, case included: "pdf" is found at position 3 and becomes Pdf, while
// "Research" or an empty name gives none.
std::optional<JobKind> parse_job_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<JobKind>(i);
  }
  return std::nullopt;
}

// The text is picked with the parameter `kind`, not the member: `description_` is declared before
// `kind_`, so it is initialised while `kind_` has no value yet.
DispatchTool::DispatchTool(JobKind kind)
    : description_(std::string(kKindTexts[static_cast<std::size_t>(kind)]) + " " + std::string(kCommonText)),
      kind_(kind) {}

// Two flags steer each property. The one inside `json_schema::text` asks for at least one
// character; the one that ends the entry puts the key in "required". Research's context has both
// false, so it may be empty or absent.
core::Json DispatchTool::input_schema() const {
  switch (kind_) {
    case JobKind::Research:
      return object_schema_lenient({
          {"question", json_schema::text("ONE specific, self-contained question.", true), true},
          {"context", json_schema::text("A sentence or two of context — the researcher sees nothing else of the lesson.", false),
           false},
      });
    case JobKind::Demo:
      return object_schema_lenient({
          {"title", json_schema::text("Short title shown on the demo card.", true), true},
          {"brief", json_schema::text("The builder's entire world: concept, controls, interactions, formulas, constants.", true),
           true},
      });
    case JobKind::Visual:
      return object_schema_lenient({
          {"brief",
           json_schema::text("Fully self-contained figure brief: what it shows, coordinates, labels, proportions, "
                       "orientation. One idea per figure.",
                       true),
           true},
      });
    case JobKind::Pdf:
      return object_schema_lenient({
          {"path", json_schema::text("The PDF's path in the learner's attachment list (e.g. `att_…/notes.pdf`).", true), true},
          {"question", json_schema::text("What the brief must answer.", true), true},
      });
  }
  // Each enumerator returns from the switch, so this line serves a value outside the enum. Having
  // no default case lets a compiler warn when a new kind lacks a schema.
  return object_schema_lenient({});
}

// The arguments are ignored, so the answer is the same for all four kinds.
tools::ToolOutcome DispatchTool::run(const core::Json&) {
  return tools::ToolOutcome::error(
      "Internal wiring error: job-dispatch tools are executed by the turn orchestrator, not the registry guard.");
}

}  // namespace veltrani::agents
