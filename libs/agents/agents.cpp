/*
 * Turns a session record, the resolved settings and the start-up hooks into a ready agent.
 * build_agent settles the kind first, because the tools, the job switches and the prompt depend on
 * it, then seeds one TurnScope that the tutoring tools share and the prober's prompt step later
 * writes to. Tools are registered in a fixed order, and the prompt is composed after them from the
 * same job set and delivery flag. default_book feeds both sides: the textbook tools take it as
 * their default, and prompt_subject derives the book title from it.
 */
#include "agents/agents.h"

#include <algorithm>

#include "agents/citations.h"
#include "agents/prompts/explain.h"
#include "agents/prompts/kinds.h"
#include "agents/prompts/sections.h"
#include "agents/review_parts.h"
#include "agents/tools/dispatch.h"
#include "agents/tools/graphmap.h"
#include "agents/tools/open_response.h"
#include "agents/tools/plan_init.h"
#include "agents/tools/practice.h"
#include "agents/tools/probe_done.h"
#include "agents/tools/question.h"
#include "agents/tools/send_to_user.h"
#include "core/data_dir.h"
#include "store/session/attachments.h"
#include "store/session/scans.h"
#include "tools/fs/find.h"
#include "tools/fs/fs_config.h"
#include "tools/fs/grep.h"
#include "tools/fs/ls.h"
#include "tools/fs/read.h"
#include "tools/openstax/ids.h"
#include "tools/openstax/tools.h"

namespace veltrani::agents {
namespace {

using store::DisciplineFamily;
using turn::AgentKind;

// The book whose title the prompt names when default_book leaves the kind Unset for a session with
// a subject, as it does for a microbiology course.
constexpr std::string_view kBuiltInBook = "osbooks-microbiology";

// These two families share the optional textbook and practice mode 1. rubric_style lists them
// again in its own switch, so a change to the grouping has to be made in both places.
bool argument_field(DisciplineFamily family) {
  return family == DisciplineFamily::Humanities || family == DisciplineFamily::Social;
}

bool general(const store::Subject& s) { return s.kind == store::SubjectKind::General; }

// Practice is decided first, so a practice record is not asked about a probe. Otherwise the record
// moves from Prober to Teacher as soon as probe_concluded holds.
AgentKind kind_of(const store::SessionRecord& record) {
  if (record.is_practice()) return AgentKind::Practice;
  return store::scans::probe_concluded(record) ? AgentKind::Teacher : AgentKind::Prober;
}

// A review wins over the subject: a chemistry course gives 2, but the same course with a review
// gives 0. Without a subject the result is 2, as for Stem.
std::uint8_t rubric_style(const store::SessionRecord& record) {
  if (record.review) return 0;
  if (!record.subject) return 2;
  switch (record.subject->family()) {
    case DisciplineFamily::Stem:
      return 2;
    case DisciplineFamily::Humanities:
    case DisciplineFamily::Social:
      return 0;
    case DisciplineFamily::Other:
      return 1;
  }
  return 2;
}

// The textbook tools' default book for the session.
tools::openstax::DefaultBook default_book(const store::SessionRecord& record) {
  using tools::openstax::DefaultBook;
  if (!record.subject) return DefaultBook{};
  const store::Subject& s = *record.subject;
  if (s.book) return DefaultBook::book(*s.book);
  // The order of the tests matters: a named book has already won, and general is asked before the
  // discipline, so a general microbiology subject gets an optional book rather than the Unset one.
  if (general(s) || argument_field(s.family())) return DefaultBook::optional();
  return s.discipline == "microbiology" ? DefaultBook{} : DefaultBook::required();
}

// The fields are research, demo, visual and pdf, in that order. A prober gets no demo even with
// tool_demo on, and practice ignores the settings: research and pdf stay on, demo and visual off.
turn::JobToolSet job_tools(AgentKind kind, const store::ResolvedSettings& settings) {
  switch (kind) {
    case AgentKind::Prober:
      return {settings.tool_research, false, settings.tool_visual, settings.tool_pdf};
    case AgentKind::Teacher:
      return {settings.tool_research, settings.tool_demo, settings.tool_visual, settings.tool_pdf};
    case AgentKind::Practice:
      return {true, false, false, true};
  }
  return {};
}

// The order of the calls is the order in which the registry lists the tools, so moving one changes
// what the engine is offered. The tools are given the same scope by shared pointer, so a value set
// on it after registration, such as the probe budget, still reaches them.
void register_tutoring_tools(tools::ToolRegistry& registry, AgentKind kind, const AgentContext& ctx,
                             const std::shared_ptr<TurnScope>& scope) {
  const bool explain = ctx.settings.tool_explain;
  const bool review = ctx.record.review.has_value();
  switch (kind) {
    case AgentKind::Prober:
      if (explain) {
        registry.register_tool(RecallTool::probe(scope));
      } else {
        registry.register_tool(QuizTool::probe(scope));
      }
      registry.register_tool(AskTool::create(scope));
      registry.register_tool(std::make_shared<ProbeDoneTool>(scope));
      break;
    case AgentKind::Teacher:
      if (explain) {
        registry.register_tool(RecallTool::teach(scope));
      } else {
        registry.register_tool(QuizTool::teach(scope));
      }
      registry.register_tool(AskTool::create(scope));
      registry.register_tool(std::make_shared<PlanInitTool>(scope));
      // A teacher's open response has no target resolver; practice passes the hook, which may
      // itself be null.
      registry.register_tool(OpenResponseTool::build(false, scope, nullptr));
      registry.register_tool(std::make_shared<GradeResponseTool>(scope));
      break;
    case AgentKind::Practice:
      registry.register_tool(std::make_shared<ProblemTool>(scope, ctx.hooks.target_resolver));
      registry.register_tool(std::make_shared<ConcludeTool>(scope, review));
      registry.register_tool(OpenResponseTool::build(true, scope, ctx.hooks.target_resolver));
      registry.register_tool(std::make_shared<GradeResponseTool>(scope));
      break;
  }
}

// The id becomes a folder name below the attachments root, so one that fails is_safe_file_id, such
// as ../chat, leaves the session without file tools instead of pointing them elsewhere.
void register_file_tools(tools::ToolRegistry& registry, const AgentContext& ctx, bool pdf_reader) {
  if (!ctx.hooks.attachments_root || !core::datadir::is_safe_file_id(ctx.record.id)) return;
  auto fs = tools::FsConfig::create(*ctx.hooks.attachments_root / ctx.record.id);
  const auto images = ctx.supports_images ? tools::ImageHandling::Attach : tools::ImageHandling::Omit;
  registry.register_tool(std::make_shared<tools::ReadTool>(fs, images, pdf_reader));
  registry.register_tool(std::make_shared<tools::LsTool>(fs));
  registry.register_tool(std::make_shared<tools::FindTool>(fs));
  registry.register_tool(std::make_shared<tools::GrepTool>(fs));
}

void register_textbook_tools(tools::ToolRegistry& registry, const AgentContext& ctx) {
  using namespace tools::openstax;
  const auto client = ctx.hooks.openstax;
  const tools::citation::CitationStyle style = citation_style(ctx.settings);
  const DefaultBook book = default_book(ctx.record);
  // Captures the style by value, since the tools outlive the local variable.
  auto style_of = [style] { return style; };
  registry.register_tool(std::make_shared<OpenStaxBooksTool>(client));
  registry.register_tool(std::make_shared<OpenStaxTocTool>(
      OpenStaxTocTool(client).with_default_book(book).with_citation_style(style_of)));
  registry.register_tool(std::make_shared<OpenStaxReadTool>(
      OpenStaxReadTool(client).with_default_book(book).with_citation_style(style_of)));
}

// The prober's question budget, spent by what the probe already asked.
std::string prober_prompt(const AgentContext& ctx, TurnScope& scope, const turn::JobToolSet& jobs,
                          const std::optional<prompts::PromptSubject>& subject) {
  const std::uint64_t budget = prompts::question_budget(subject);
  const std::uint64_t posed = store::scans::probe_questions_posed(ctx.record);
  // Both counts are unsigned, so the comparison guards the subtraction: with a budget of 4, three
  // questions posed leave 1, and six leave 0 instead of wrapping round. The same comparison adds
  // kConcludeNow below, so a spent budget and the order to conclude go together.
  scope.set_probe_question_budget(posed >= budget ? 0 : budget - posed);
  std::string prompt = prompts::prober_prompt_for(jobs, subject);
  if (posed >= budget) prompt = prompts::compose({prompt, prompts::text::kConcludeNow});
  return prompt;
}

// A review of own-purpose items gives 2 before the subject is looked at, so it holds even without
// one. After that a general subject also gives 2, humanities and social give 1, and the rest 0.
int practice_mode(const store::SessionRecord& record, const std::optional<ReviewParts>& review) {
  if (review && review->own_purposes) return 2;
  if (!record.subject) return 0;
  if (general(*record.subject)) return 2;
  return argument_field(record.subject->family()) ? 1 : 0;
}

}  // namespace

tools::citation::CitationStyle citation_style(const store::ResolvedSettings& settings) {
  return tools::citation::CitationStyle::parse(settings.citation_style).value_or(tools::citation::CitationStyle());
}

std::optional<prompts::PromptSubject> prompt_subject(const store::SessionRecord& record, const AgentHooks& hooks) {
  if (!record.subject) return std::nullopt;
  const store::Subject& s = *record.subject;
  prompts::PromptSubject out{std::string(s.label()), std::nullopt, general(s), s.family()};
  const tools::openstax::DefaultBook book = default_book(record);
  std::optional<std::string> id;
  // Optional and required defaults name no single book, so id stays empty and the prompt gets no
  // title.
  if (book.kind == tools::openstax::DefaultBook::Kind::Book) id = book.id;
  if (book.kind == tools::openstax::DefaultBook::Kind::Unset) id = std::string(kBuiltInBook);
  if (id) {
    std::optional<std::string> title;
    // The hook's title is preferred. Without a hook or a known title it is worked out from the id:
    // osbooks-university-physics-volume-2 gives University Physics Volume 2.
    if (hooks.book_titles) title = hooks.book_titles->title(*id);
    out.book_title = title ? std::move(*title) : tools::openstax::book_title(*id);
  }
  return out;
}

std::string with_explain(std::string_view prompt, bool practice, const store::UserQuote& quote) {
  const std::string fragment = prompts::explain_fragment(practice, quote.text, quote.context);
  return prompts::compose({prompt, fragment});
}

turn::BuiltAgent build_agent(const AgentContext& ctx) {
  const store::SessionRecord& record = ctx.record;
  turn::BuiltAgent agent;
  agent.kind = kind_of(record);
  // The scope has to exist before the tutoring tools are registered, because they are constructed
  // with it.
  agent.scope = TurnScope::seed(record);
  agent.scope->set_rubric_style(rubric_style(record));

  const bool practice = agent.kind == AgentKind::Practice;
  // Practice reads PDFs whatever the setting says, in line with job_tools, which grants it the pdf
  // job regardless.
  const bool pdf_reader = practice || ctx.settings.tool_pdf;
  register_tutoring_tools(agent.tools, agent.kind, ctx, agent.scope);
  register_file_tools(agent.tools, ctx, pdf_reader);

  agent.jobs = job_tools(agent.kind, ctx.settings);
  // Fixes the registration order of the job tools. The prompt builders get the same agent.jobs, so
  // both follow one decision.
  const std::pair<bool, JobKind> jobs[] = {{agent.jobs.research, JobKind::Research},
                                           {agent.jobs.demo, JobKind::Demo},
                                           {agent.jobs.visual, JobKind::Visual},
                                           {agent.jobs.pdf, JobKind::Pdf}};
  for (const auto& [set, kind] : jobs) {
    if (set) agent.tools.register_tool(std::make_shared<DispatchTool>(kind));
  }
  if (!practice && ctx.hooks.openstax) register_textbook_tools(agent.tools, ctx);
  // Teachers get no map tools; the other kinds need both graph switches and a map source.
  if (agent.kind != AgentKind::Teacher && ctx.settings.graph_enabled && ctx.settings.graph_tools_enabled &&
      ctx.hooks.map_source) {
    agent.tools.register_tool(std::make_shared<ListSessionsTool>(ctx.hooks.map_source));
    agent.tools.register_tool(std::make_shared<ListPropositionsTool>(ctx.hooks.map_source));
  }
  // One flag decides both the send_to_user tool and the prompt section about it, so neither
  // appears without the other. An unknown engine gets neither.
  const bool delivers = ctx.engine_identity && is_claude_family(*ctx.engine_identity);
  if (delivers) agent.tools.register_tool(std::make_shared<SendToUserTool>());

  const std::optional<prompts::PromptSubject> subject = prompt_subject(record, ctx.hooks);
  const std::optional<ReviewParts> review = practice ? review_parts(record, ctx.hooks.review_items.get()) : std::nullopt;
  std::string prompt;
  switch (agent.kind) {
    case AgentKind::Prober:
      prompt = prober_prompt(ctx, *agent.scope, agent.jobs, subject);
      break;
    case AgentKind::Teacher:
      prompt = prompts::teacher_prompt_for(agent.jobs, subject);
      break;
    case AgentKind::Practice:
      prompt = prompts::practice_prompt_with(agent.jobs, subject, practice_mode(record, review));
      break;
  }
  const std::optional<std::string> files = store::attachments::compact_list(record.attachments, pdf_reader);
  // Absent parts go in as empty views. The others point into review and files, which must stay
  // alive until the new prompt is assigned.
  prompt = prompts::compose({prompt, delivers ? prompts::text::kDeliveringProse : std::string_view(),
                             review ? std::string_view(review->fragment) : std::string_view(),
                             files ? std::string_view(*files) : std::string_view()});
  // The explain fragment goes last, after the attachments. A prober leaves the request out of its
  // prompt.
  if (agent.kind != AgentKind::Prober) {
    if (auto quote = store::scans::explain_request(record)) prompt = with_explain(prompt, practice, *quote);
  }
  agent.system = std::move(prompt);
  agent.citations = citations::known_citations(record, citation_style(ctx.settings));
  return agent;
}

}  // namespace veltrani::agents
