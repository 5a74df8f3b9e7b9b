// web_fetch: one web page for the model, fetched through the address
// guard. HTML becomes Markdown of its readable part, other text passes
// through, media is refused and PDFs are pointed at web_fetch_pdf. When
// too little readable text comes out (a page that builds itself with
// script), a remote page reader may be asked instead, if the setting read
// through the callback at that moment allows it.
//
// Every answer starts with "Source: {final URL} (HTTP {status})", so the
// model can judge the body it gets.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/framework/tool.h"
#include "tools/web/guard.h"

namespace veltrani::tools {

struct WebFetchSettings {
  // The reader service's base URL; none selects the built-in default.
  std::optional<std::string> reader_base_url;
  // Whether a page's URL may be sent to the reader service.
  bool remote_reader = false;
};

class WebFetchTool final : public Tool {
 public:
  inline static constexpr std::string_view kDefaultReaderBase = "https://r.jina.ai";

  // `settings` is called from any thread, only when the reader is
  // considered.
  explicit WebFetchTool(std::function<WebFetchSettings()> settings);
  // With a guard of the caller's: tests hand in one that admits loopback.
  WebFetchTool(std::function<WebFetchSettings()> settings, HostGuard guard);

  std::string_view name() const override { return "web_fetch"; }
  std::string description() const override;
  Json input_schema() const override;
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(40); }
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override;

 private:
  rt::Task<ToolOutcome> remote_reader(const std::string& final_url, const std::string& header, int status,
                                      rt::CancellationToken cancel) const;

  std::function<WebFetchSettings()> settings_;
  HostGuard guard_;
};

namespace fetch {

inline constexpr std::size_t kMaxChars = 40'000;
inline constexpr std::size_t kPageCap = 5 * 1024 * 1024;
// Readable Markdown shorter than this sends a page to the reader.
inline constexpr std::size_t kMinExtracted = 200;

// At most kMaxChars characters (scalar values); a longer text is cut and
// followed by "\n[content truncated at 40000 characters]".
std::string truncate_chars(std::string_view text);

}  // namespace fetch
}  // namespace veltrani::tools
