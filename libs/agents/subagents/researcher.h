// The research agent: the body of a job of kind "research". It answers one
// question for a lesson in progress with the researcher's model, a fixed
// system prompt and web, scholarly and PDF tools, through the sub-agent
// loop (12 model calls at most), and turns the final brief into the job's
// result: {"brief", "sources" (at most 10 {title, url}, the brief's own
// links, else the pages it fetched), "citedSources" (at most 20 works the
// scholarly tools returned that the brief names by DOI or title)}.
//
// PDFs are downloaded into a private folder (mode 0700, random name) under
// the jobs' scratch folder, removed when the run ends by any road, the
// job's abort included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/slots.h"
#include "agents/subagents/agent_loop.h"
#include "agents/subagents/deps.h"
#include "agents/subagents/job_ctx.h"
#include "core/json.h"
#include "platform/rt/task.h"
#include "tools/citation/source.h"
#include "tools/scholar/tools.h"

namespace veltrani::agents::subagents::researcher {

extern const std::string_view kSystemPrompt;
inline constexpr std::uint32_t kTurnBudget = 12;

struct Link {
  std::string title;
  std::string url;
  bool operator==(const Link&) const = default;
};

// Markdown links "[label](address)" in text order: the label runs from the
// last "[" before "](", the address to the first ")" (trimmed). Only http
// and https addresses, each once; a blank label gives the host (or the
// address). A "](" without a later ")" ends the search.
std::vector<Link> parse_markdown_links(std::string_view text);

// The host of an "https://" or "http://" address (agent_loop::host_of).
inline std::optional<std::string> host_of(std::string_view url) { return agent_loop::host_of(url); }

// The works of `sources` (in order) that the brief cites: a DOI that
// occurs in the brief, or a title of at least 12 characters that occurs
// without its trailing dots; both compared lower-cased with white space
// collapsed. At most 20.
std::vector<tools::citation::Source> cited_sources(std::string_view brief,
                                                   const std::vector<tools::citation::Source>& sources);

// The two scholarly tools over the client, the search with the session's
// discipline; none without a client or with the "scholar" tools switched
// off.
std::optional<std::pair<tools::scholar::ScholarSearchTool, tools::scholar::ScholarPaperTool>> scholar_tools(
    const store::ResolvedSettings& settings, std::shared_ptr<tools::scholar::ScholarClient> client,
    std::optional<std::string> discipline);

// One research job: the success result, or the research failure result.
rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input);

}  // namespace veltrani::agents::subagents::researcher
