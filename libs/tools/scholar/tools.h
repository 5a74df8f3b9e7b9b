// The two scholarly tools a model calls: scholar_search (papers on a topic
// or claim across the services) and scholar_paper (one paper by DOI). Each
// paper comes with its reference in the learner's citation style, and every
// paper returned is handed to an optional shared list of sources, so that
// the research job owning the list can report the works it was given.
//
// The tools are immutable once built and safe to call concurrently; the
// builders take the tool by value and return it changed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/citation/source.h"
#include "tools/framework/tool.h"
#include "tools/scholar/backends.h"
#include "tools/scholar/client.h"

namespace veltrani::tools::scholar {

// The works a research job was given, each once (by Source::key), in the
// order first returned, with the fields of their latest return.
class SourceSink {
 public:
  void record(std::vector<citation::Source> sources);
  std::vector<citation::Source> sources() const;

 private:
  mutable std::mutex mutex_;
  std::vector<citation::Source> sources_;
};

// Called once per tool call, so a style changed in the settings applies
// from the next call on.
using CitationStyleSource = std::function<citation::CitationStyle()>;

// Adds the papers' citation records to the sink, if there is one.
void record_sources(const std::shared_ptr<SourceSink>& sink, const std::vector<Paper>& papers);

// The search arguments; a missing or mistyped key takes its fallback
// (limit 8, clamped to 1..20). Never fails.
SearchQuery search_query_from_args(const core::Json& args);

// "doi.org": named in the DOI argument's description and its error.
std::string doi_host();

class ScholarSearchTool final : public Tool {
 public:
  explicit ScholarSearchTool(std::shared_ptr<ScholarClient> client);

  // None clears it. "biology" and "microbiology" bring PubMed in.
  ScholarSearchTool with_discipline(std::optional<std::string> discipline) &&;
  ScholarSearchTool with_citation_style(CitationStyleSource style) &&;
  ScholarSearchTool with_source_sink(std::shared_ptr<SourceSink> sink) &&;

  std::string_view name() const override { return "scholar_search"; }
  std::string description() const override;
  Json input_schema() const override;
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(60); }
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::optional<std::string> discipline_;
  std::shared_ptr<ScholarClient> client_;
  CitationStyleSource citation_style_;
  std::shared_ptr<SourceSink> source_sink_;
};

class ScholarPaperTool final : public Tool {
 public:
  explicit ScholarPaperTool(std::shared_ptr<ScholarClient> client);

  ScholarPaperTool with_citation_style(CitationStyleSource style) &&;
  ScholarPaperTool with_source_sink(std::shared_ptr<SourceSink> sink) &&;

  std::string_view name() const override { return "scholar_paper"; }
  std::string description() const override;
  Json input_schema() const override;
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(60); }
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<ScholarClient> client_;
  CitationStyleSource citation_style_;
  std::shared_ptr<SourceSink> source_sink_;
};

}  // namespace veltrani::tools::scholar
