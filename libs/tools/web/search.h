// web_search: a short list of hits (title, URL, snippet) for a query, from
// the configured results page. The engine is looked up anew on every call
// through a SearchResolver, so a changed setting applies at once; the one
// engine there is reads DuckDuckGo's keyless HTML results page.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "tools/framework/tool.h"

namespace veltrani::tools {

struct SearchConfig {
  // The results endpoint's base URL; none selects the built-in default.
  std::optional<std::string> base_url;
};

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;

  // {"title", "url", "snippet"} in that order.
  Json to_json() const;
  bool operator==(const SearchHit&) const = default;
};

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  // At most `limit` hits, or a failure text.
  virtual rt::Task<std::expected<std::vector<SearchHit>, std::string>> search(std::string query, std::size_t limit,
                                                                             rt::CancellationToken cancel) = 0;
};

struct ResolvedSearch {
  std::optional<std::string> note;  // shown to the user
  std::string engine;
  std::shared_ptr<SearchProvider> provider;
};

class SearchResolver {
 public:
  virtual ~SearchResolver() = default;
  virtual ResolvedSearch resolve() = 0;
};

// Resolves through `config`, called on every resolve from any thread.
class ConfigSearchResolver final : public SearchResolver {
 public:
  explicit ConfigSearchResolver(std::function<SearchConfig()> config) : config_(std::move(config)) {}
  ResolvedSearch resolve() override;

 private:
  std::function<SearchConfig()> config_;
};

class DuckDuckGoProvider final : public SearchProvider {
 public:
  inline static constexpr std::string_view kDefaultBase = "https://html.duckduckgo.com";

  explicit DuckDuckGoProvider(std::string base_url) : base_url_(std::move(base_url)) {}
  const std::string& base_url() const { return base_url_; }

  rt::Task<std::expected<std::vector<SearchHit>, std::string>> search(std::string query, std::size_t limit,
                                                                     rt::CancellationToken cancel) override;

 private:
  std::string base_url_;
};

class WebSearchTool final : public Tool {
 public:
  explicit WebSearchTool(std::shared_ptr<SearchResolver> resolver) : resolver_(std::move(resolver)) {}

  std::string_view name() const override { return "web_search"; }
  std::string description() const override;
  Json input_schema() const override;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  std::shared_ptr<SearchResolver> resolver_;
};

namespace search {

ResolvedSearch resolve_search(const SearchConfig& config);

// Hits of a results page in page order, at most `limit`; links and
// snippets are paired by position. A page of another layout gives none.
std::vector<SearchHit> parse_duckduckgo_html(std::string_view page, std::size_t limit);
// A result link's target: a wrapped link ("//duckduckgo.com/l/?uddg=...")
// gives the page it wraps; anything else comes back as written (with
// "https:" before a leading "//").
std::string decode_ddg_href(std::string_view href);
// Entities decoded, runs of white space made one space, ends trimmed.
std::string clean_text(std::string_view text);

}  // namespace search
}  // namespace veltrani::tools
