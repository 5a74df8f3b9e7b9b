/*
 * Answers one research question by letting a model work with search, fetch, scholar and PDF tools,
 * then packs its final text into a JSON result. The run checks the input, creates a job folder,
 * builds the tool registry and drives the agent loop. Two shared records fill up meanwhile: the
 * addresses passed to the fetch tools, and the sink handed to the scholar tools. After the loop
 * the brief is scanned for links and for mentions of the sink's sources, so both records must
 * outlive it. Failures along the way come back as an outcome flagged as an error.
 */
#include "agents/subagents/researcher.h"

#include <mutex>

#include "agents/agents.h"
#include "agents/subagents/agent_loop.h"
#include "agents/subagents/finish.h"
#include "agents/subagents/job_folder.h"
#include "core/utf8.h"
#include "tools/pdf/job_context.h"
#include "tools/pdf/pdf_tools.h"
#include "tools/pdf/web_fetch_pdf.h"
#include "tools/unicode/unicode.h"
#include "tools/web/fetch.h"

namespace veltrani::agents::subagents::researcher {

// Parts of the required shape matter to the code below: parse_markdown_links reads the inline
// markdown links, and a reformatted citation could alter the DOI or title that cited_sources looks
// for.
const std::string_view kSystemPrompt =
    "# Research agent\n\n"
    "You answer ONE specific question for a lesson in progress. You run in an isolated context: the question and its "
    "context lines are everything you will ever see of the lesson, and your final message is everything the lesson "
    "will ever see of you \u2014 it must stand entirely alone.\n\n"
    "Method:\n"
    "- Break the question into its facets and search each from multiple angles.\n"
    "- Fetch the best two or three sources and read them; don't skim ten.\n"
    "- PDFs: use the PDF tools when present; cite claims from them with page numbers.\n"
    "- Weigh sources: primary over secondary, recent over stale, on-point over adjacent.\n"
    "- Tools can fail; their error strings tell you what happened \u2014 adapt instead of retrying the identical "
    "call. If search is unavailable, do not retry it: use direct fetches where you can, and state the limitation in "
    "your brief.\n"
    "- Never invent facts, quotes, numbers or sources. An unanswered facet is reported as unanswered.\n\n"
    "Your FINAL message must be the complete brief in exactly this shape:\n"
    "1. A short summary (two or three sentences).\n"
    "2. Numbered findings, each with its inline markdown source link.\n"
    "3. A 'Sources' section: which you kept, which you dropped and why. List each paper from scholar_search or "
    "scholar_paper by its `citation` string, copied exactly \u2014 never reformat it.\n"
    "4. A 'Gaps' section: what could not be established.";

namespace {

constexpr std::size_t kMaxSources = 10;
constexpr std::size_t kMaxCited = 20;
// Shorter titles are not searched for, since one or two common words could turn up in the brief
// without being a citation.
constexpr std::size_t kMinTitleChars = 12;

using tools::citation::Source;

bool web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Applied to the brief and to titles alike, so that differences in case or spacing, such as a line
// break inside a title, do not hide a match.
std::string normalised(std::string_view text) { return tools::unicode::to_lower(tools::unicode::collapse_white_space(text)); }

// The web_fetch and web_fetch_pdf addresses of the run, in call order.
struct Fetched {
  // Guards urls, which the activity callback appends to and source_links reads.
  std::mutex mu;
  std::vector<std::string> urls;
};

// A missing key, a value that is not a string and an input that is not an object all give none. A
// string of blanks gives an empty string instead, and run treats the two alike through value_or.
std::optional<std::string> trimmed_text(const core::Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return std::string(core::utf8::trim(it->get_ref<const std::string&>()));
}

// The true flag marks the outcome as an error; run passes false with a success.
JobOutcome failed(std::string_view message, const core::Json& input) {
  return JobOutcome{failure_result("research", input, message), true};
}

std::shared_ptr<const tools::ToolRegistry> build_registry(const JobCtx& ctx, const std::filesystem::path& folder,
                                                          const std::shared_ptr<tools::scholar::SourceSink>& sink) {
  const SubagentDeps& deps = ctx.deps();
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(std::make_shared<tools::WebSearchTool>(deps.search));
  {
    std::optional<std::string> discipline;
    if (deps.disciplines) discipline = deps.disciplines->discipline(ctx.chat_id());
    const store::ResolvedSettings settings = deps.settings->resolved();
    // Scholar tools are left out when there is no client or the setting is off. That choice is
    // made once per run, from the settings resolved just above.
    if (auto pair = scholar_tools(settings, deps.scholar, std::move(discipline))) {
      // Resolves the settings again whenever it is called, so a style changed during the run can
      // take effect. It holds its own copy of the settings handle, not a reference to the
      // context's dependencies.
      tools::scholar::CitationStyleSource style = [source = deps.settings] {
        return citation_style(source->resolved());
      };
      // Search and paper tools get the same sink, so the sources of both end up in one list for
      // cited_sources.
      registry->register_tool(std::make_shared<tools::scholar::ScholarSearchTool>(
          std::move(pair->first).with_citation_style(style).with_source_sink(sink)));
      registry->register_tool(std::make_shared<tools::scholar::ScholarPaperTool>(
          std::move(pair->second).with_citation_style(style).with_source_sink(sink)));
    }
  }
  auto fetch_settings = [source = deps.settings] {
    return tools::WebFetchSettings{std::nullopt, source->resolved().remote_reader_enabled};
  };
  registry->register_tool(std::make_shared<tools::WebFetchTool>(fetch_settings, deps.web_guard));
  // One context, bound to the job folder, is shared by the PDF fetch tool and the three reading
  // tools.
  auto pdf = tools::PdfJobContext::create(folder, deps.pdf, deps.web_guard);
  registry->register_tool(std::make_shared<tools::WebFetchPdfTool>(pdf));
  registry->register_tool(std::make_shared<tools::PdfInfoTool>(pdf));
  registry->register_tool(std::make_shared<tools::PdfExtractTool>(pdf));
  registry->register_tool(std::make_shared<tools::PdfSearchTool>(pdf));
  return registry;
}

// The brief's links, else the fetched pages titled by host; at most 10.
std::vector<Link> source_links(const std::string& brief, Fetched& fetched) {
  std::vector<Link> links = parse_markdown_links(brief);
  // The fetched addresses are a fallback: a single usable link in the brief is enough to leave
  // them all out.
  if (links.empty()) {
    std::lock_guard lock(fetched.mu);
    for (const auto& url : fetched.urls) {
      // A page fetched several times is listed once, at the place of its first fetch.
      if (std::ranges::any_of(links, [&](const Link& l) { return l.url == url; })) continue;
      links.push_back(Link{host_of(url).value_or(url), url});
    }
  }
  if (links.size() > kMaxSources) links.resize(kMaxSources);
  return links;
}

// Takes the brief by value and moves it into the result last, because the link scan and the
// citation search both still read it.
core::Json success(std::string brief, Fetched& fetched, const tools::scholar::SourceSink& sink) {
  core::Json sources = core::Json::array();
  for (auto& link : source_links(brief, fetched)) {
    core::Json entry = core::Json::object();
    entry["title"] = std::move(link.title);
    entry["url"] = std::move(link.url);
    sources.push_back(std::move(entry));
  }
  core::Json cited = core::Json::array();
  for (const auto& source : cited_sources(brief, sink.sources())) cited.push_back(source.to_json());
  core::Json out = core::Json::object();
  out["brief"] = std::move(brief);
  out["sources"] = std::move(sources);
  out["citedSources"] = std::move(cited);
  return out;
}

}  // namespace

std::vector<Link> parse_markdown_links(std::string_view text) {
  std::vector<Link> out;
  std::size_t pos = 0;
  for (;;) {
    // Looks for the "](" in the middle of a link and works outwards: back to the nearest "[" for
    // the label, forward to the next ")" for the address.
    const std::size_t mid = text.find("](", pos);
    if (mid == std::string_view::npos) return out;
    const std::size_t open = text.substr(0, mid).rfind('[');
    // A bracket before pos belongs to a link already handled. In "[a](b) c](d)" the first link
    // ends with pos at 6; the next "](" is at 8, but the nearest "[" is at 0, so the scan moves on
    // to 10 without adding anything.
    if (open == std::string_view::npos || open < pos) {
      pos = mid + 2;
      continue;
    }
    const std::size_t close = text.find(')', mid + 2);
    // With no ")" left in the text, no later link could be complete either.
    if (close == std::string_view::npos) return out;
    const std::string_view url = core::utf8::trim(text.substr(mid + 2, close - mid - 2));
    pos = close + 1;
    // Relative and other non-web targets are dropped, and a repeated address keeps the title of
    // its first link. The position has already moved on, so a rejected link is not scanned again.
    if (!web_address(url) || std::ranges::any_of(out, [&](const Link& l) { return l.url == url; })) continue;
    const std::string_view label = core::utf8::trim(text.substr(open + 1, mid - open - 1));
    // An empty label falls back to the host, and to the whole address if no host can be found.
    std::string title = !label.empty() ? std::string(label) : host_of(url).value_or(std::string(url));
    out.push_back(Link{std::move(title), std::string(url)});
  }
}

// Keeps the sources that the brief mentions by DOI or by title, in the order given, and stops at
// 20.
std::vector<Source> cited_sources(std::string_view brief, const std::vector<Source>& sources) {
  const std::string text = normalised(brief);
  std::vector<Source> out;
  for (const auto& source : sources) {
    if (out.size() == kMaxCited) break;
    bool cited = false;
    // The brief is already lower case, so the DOI must be too. A source whose DOI is absent or not
    // found still gets a chance by its title.
    if (source.doi && !source.doi->empty()) cited = text.find(tools::unicode::to_lower(*source.doi)) != std::string::npos;
    if (!cited) {
      std::string title = normalised(source.title);
      // Length is counted in characters before the final dots come off: "Short title." has 12 and
      // passes, then "short title" is searched for, so a brief that omits the dot still matches.
      if (core::utf8::scalar_count(title) >= kMinTitleChars) {
        while (!title.empty() && title.back() == '.') title.pop_back();
        // A title made of dots alone is empty by now, and an empty string would be found in every
        // brief.
        cited = !title.empty() && text.find(title) != std::string::npos;
      }
    }
    if (cited) out.push_back(source);
  }
  return out;
}

std::optional<std::pair<tools::scholar::ScholarSearchTool, tools::scholar::ScholarPaperTool>> scholar_tools(
    const store::ResolvedSettings& settings, std::shared_ptr<tools::scholar::ScholarClient> client,
    std::optional<std::string> discipline) {
  if (!client || !settings.tool_scholar) return std::nullopt;
  // The discipline goes to the search tool alone; the paper tool gets just the client.
  auto search = tools::scholar::ScholarSearchTool(client).with_discipline(std::move(discipline));
  return std::make_pair(std::move(search), tools::scholar::ScholarPaperTool(client));
}

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input) {
  const std::string question = trimmed_text(input, "question").value_or("");
  // Missing, wrongly typed and blank questions all end here, before a folder is created or the
  // model is called.
  if (question.empty()) co_return failed("the dispatch carried no question", input);
  const std::string context = trimmed_text(input, "context").value_or("");

  // Held in the coroutine's frame, so the folder object stays alive across the whole loop while
  // the PDF tools use its path.
  auto folder = JobFolder::create(ctx->deps().scratch);
  if (!folder) co_return failed("no job directory: " + folder.error(), input);

  auto sink = std::make_shared<tools::scholar::SourceSink>();
  auto fetched = std::make_shared<Fetched>();
  auto registry = build_registry(*ctx, folder->path(), sink);

  std::string task = "Question: " + question;
  if (!context.empty()) task += "\n\nContext: " + context;
  agent_loop::UsageCallback on_usage = [ctx](std::string label, store::CallUsage usage) {
    return ctx->fold_usage(std::move(label), std::move(usage));
  };
  // The captures live in the closure, not in the coroutine it starts, so the closure has to
  // outlive each call that is suspended. The arguments are taken by value and belong to the call
  // itself.
  agent_loop::ActivityCallback on_activity = [ctx, fetched](std::string name, core::Json args) -> rt::Task<void> {
    std::string line = agent_loop::activity_line(name, args);
    co_await ctx->activity(std::move(line));
    if ((name == "web_fetch" || name == "web_fetch_pdf") && args.is_object()) {
      auto url = args.find("url");
      if (url != args.end() && url->is_string()) {
        // Locked after the await above, so the mutex is not held while the coroutine is suspended.
        std::lock_guard lock(fetched->mu);
        fetched->urls.push_back(url->get<std::string>());
      }
    }
  };
  std::string prompt(kSystemPrompt);
  std::shared_ptr<const engine::Engine> model = std::move(engine);
  auto outcome = co_await agent_loop::drive(std::move(task), std::move(model), std::move(prompt), registry,
                                            ctx->cancel(), std::move(on_usage), std::move(on_activity), kTurnBudget,
                                            std::nullopt);

  // Set in the two branches that do not return, so it holds a value when it is dereferenced at the
  // end.
  std::optional<std::string> brief;
  if (auto* f = std::get_if<agent_loop::Finished>(&outcome)) {
    if (core::utf8::trim(f->text).empty()) co_return failed("the researcher produced no text", input);
    brief = std::move(f->text);
  } else if (auto* o = std::get_if<agent_loop::OutOfTurns>(&outcome)) {
    // Running out of turns is not a failure in itself: the last text the model wrote is used as
    // the brief, and just a missing or blank one is an error.
    if (!o->last_text || core::utf8::trim(*o->last_text).empty()) {
      co_return failed("ran out of turns without a final brief", input);
    }
    brief = std::move(*o->last_text);
  } else if (std::holds_alternative<agent_loop::Cancelled>(outcome)) {
    co_return failed("aborted", input);
  } else {
    // Relies on Failed being the one alternative left; a further outcome type would make std::get
    // throw here.
    co_return failed(std::get<agent_loop::Failed>(outcome).message, input);
  }
  co_return JobOutcome{success(std::move(*brief), *fetched, *sink), false};
}

}  // namespace veltrani::agents::subagents::researcher
