/*
 * Answers the MCP requests for tools and resources from a knowledge source. The KbHandler methods
 * and the callbacks set by install() lead to the same free coroutines, which check the params, run
 * the store read as one blocking job and shape the outcome as JSON. An outcome has layers: an
 * empty optional means that the job threw, an unexpected value that the tool or source reported a
 * failure. A failure reported by a tool goes back as a result with isError set, while a failed
 * resource read becomes an RPC error.
 */
#include "kb/server/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "kb/tools/catalogue.h"
#include "kb/tools/tools.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"

namespace veltrani::kb::server {

namespace {

using core::Json;
using Source = std::shared_ptr<const KnowledgeSource>;

constexpr std::string_view kInstructions =
    "Read-only access to a Veltrani learner's knowledge map (facts, the arguments linking them, the learner's "
    "highlights and review state) and study-session transcripts. Nothing can be changed through this server. "
    "Start with search_knowledge or list_sessions; follow ids into get_node and get_session.";

// Compact JSON that never throws: text that is not UTF-8 is replaced, not
// refused, since it only reaches a client's display.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Success and failure share this shape, and isError is written in both cases.
Json text_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

std::unexpected<mcp::RpcError> rpc_error(int code, std::string message) {
  return std::unexpected(mcp::RpcError{code, std::move(message)});
}

// The member `key` of the params when it is present and not null.
const Json* given(const Json& params, std::string_view key) {
  // Returns a pointer into `params`, valid only as long as that object lives. A request without
  // params is null, not an object, and so reads like one that lacks the key.
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

// Jobs catch what their work throws, so that a job that did not finish is
// told from a result without a try around the await (which would also
// swallow an abandoned task's unwinding).
using ToolOutcome = std::optional<std::expected<tools::ToolOutput, tools::ToolError>>;
using SessionsOutcome = std::optional<std::expected<std::vector<KbSessionSummary>, SourceError>>;
using Read = std::expected<std::optional<std::string>, SourceError>;
using ReadOutcome = std::optional<Read>;

// Source and params come by value, so the coroutine owns them however long the caller's objects
// last.
rt::Task<Answer> call_tool(Source source, Json params) {
  const Json* name_value = given(params, "name");
  if (!name_value || !name_value->is_string()) co_return rpc_error(mcp::kInvalidParams, "tools/call needs a tool name");
  std::string name = name_value->get<std::string>();
  // Missing or null arguments become an empty object, so a tool that needs none can be called by
  // name alone; an array or a string is refused.
  Json arguments = Json::object();
  if (const Json* given_arguments = given(params, "arguments")) {
    if (!given_arguments->is_object()) {
      co_return rpc_error(mcp::kInvalidParams, "tools/call arguments must be an object");
    }
    arguments = *given_arguments;
  }
  // Asked first because arg_sizes serialises every argument that is not a string. The logging has
  // to come before the job is built, which moves the name and arguments away.
  if (logging::enabled(logging::Level::Info, kLogTarget)) {
    logging::info(kLogTarget, "knowledge-base tool call", {{"tool", name}, {"args", arg_sizes(arguments)}});
  }
  // The job owns all it reads, and its share of the source keeps the store alive while a pool
  // thread is still at work.
  auto job = [source, name = std::move(name), arguments = std::move(arguments)]() -> ToolOutcome {
    try {
      return tools::call(*source, name, arguments);
    } catch (...) {
      return std::nullopt;
    }
  };
  ToolOutcome outcome = co_await rt::spawn_blocking(std::move(job));
  // The outer optional must be tested before it is dereferenced to reach the tool's own success or
  // failure.
  if (!outcome) co_return rpc_error(mcp::kInternalError, "the tool did not finish");
  // An unknown tool name ends here too, so the assistant can read the message as ordinary tool
  // output.
  if (!*outcome) co_return text_result(std::move(outcome->error().message), true);
  const tools::ToolOutput& output = **outcome;
  co_return text_result(output.is_json() ? compact(output.as_json()) : output.as_text(), false);
}

Json resource_entry(std::string uri, std::string name, std::string title, std::string_view description) {
  return Json{{"uri", std::move(uri)},
              {"name", std::move(name)},
              {"title", std::move(title)},
              {"description", description},
              {"mimeType", "text/markdown"}};
}

rt::Task<Answer> list_resources(Source source, Json params) {
  logging::info(kLogTarget, "knowledge-base resource list", {{"resource", "list"}});
  std::uint64_t offset = 0;
  // A missing or null cursor starts at the first page. Any other value that is not a string leaves
  // `parsed` empty, so it is refused before the store is read.
  if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null()) {
    const Json& cursor = params["cursor"];
    std::optional<std::uint64_t> parsed;
    if (cursor.is_string()) parsed = parse_cursor(cursor.get_ref<const std::string&>());
    if (!parsed) co_return rpc_error(mcp::kInvalidParams, "unknown cursor");
    offset = *parsed;
  }
  auto job = [source]() -> SessionsOutcome {
    try {
      return source->sessions();
    } catch (...) {
      return std::nullopt;
    }
  };
  SessionsOutcome listed = co_await rt::spawn_blocking(std::move(job));
  if (!listed) co_return rpc_error(mcp::kInternalError, "listing did not finish");
  if (!*listed) co_return rpc_error(mcp::kInternalError, listed->error().message());
  const std::vector<KbSessionSummary>& sessions = **listed;

  Json resources = Json::array();
  // The notebook is not counted in the offset: a full first page has 51 entries, yet its next
  // cursor is "50", which starts the second page at the 51st session.
  if (offset == 0) {
    resources.push_back(resource_entry(std::string(kNotebookUri), "notebook", "Notebook",
                                       "The whole knowledge map as Markdown."));
  }
  auto page = tools::page(std::span<const KbSessionSummary>(sessions), offset, kResourcePage);
  for (const auto& s : page.items) {
    resources.push_back(resource_entry(std::string(kSessionUriPrefix) + s.id, s.id,
                                       s.title.empty() ? std::string("Untitled session") : s.title,
                                       "A study session's transcript as Markdown."));
  }
  Json result = {{"resources", std::move(resources)}};
  // The key is left out on the last page, which tells the client to stop.
  if (page.next_cursor) result["nextCursor"] = *page.next_cursor;
  co_return result;
}

rt::Task<Answer> read_resource(Source source, Json params) {
  const Json* uri_value = given(params, "uri");
  if (!uri_value || !uri_value->is_string()) co_return rpc_error(mcp::kInvalidParams, "resources/read needs a uri");
  std::string uri = uri_value->get<std::string>();
  // Every URI but the exact notebook one is logged as "session", even a malformed one; the URI
  // itself shows only as a length.
  const bool notebook = uri == kNotebookUri;
  logging::info(kLogTarget, "knowledge-base resource read",
                {{"resource", notebook ? "notebook" : "session"}, {"uri_len", uri.size()}});
  // `uri` is copied, not moved, because the reply and the not-found message need it after the job.
  auto job = [source, uri]() -> ReadOutcome {
    try {
      if (uri == kNotebookUri) {
        auto text = source->notebook(std::nullopt);
        if (!text) return Read(std::unexpected(text.error()));
        return Read(std::optional<std::string>(std::move(*text)));
      }
      // Strictly longer, so the bare prefix without an id is not looked up and ends as not found.
      // The rest is the id as it stands, with no percent-decoding: `s%31` is looked up as `s%31`,
      // not as `s1`.
      if (uri.size() > kSessionUriPrefix.size() && uri.starts_with(kSessionUriPrefix)) {
        return Read(source->session_markdown(std::string_view(uri).substr(kSessionUriPrefix.size())));
      }
      return Read(std::optional<std::string>());
    } catch (...) {
      return std::nullopt;
    }
  };
  ReadOutcome read = co_await rt::spawn_blocking(std::move(job));
  // Each test makes the next dereference valid: first whether the job threw, then whether the
  // source failed, then whether there is any text for this URI.
  if (!read) co_return rpc_error(mcp::kInternalError, "read did not finish");
  if (!*read) co_return rpc_error(mcp::kInternalError, read->error().message());
  if (!**read) co_return rpc_error(mcp::kResourceNotFound, "no resource " + uri);
  Json content = {{"uri", uri}, {"mimeType", "text/markdown"}, {"text", std::move(***read)}};
  co_return Json{{"contents", Json::array({std::move(content)})}};
}

rt::Task<Answer> list_tools() {
  Json listed = Json::array();
  for (const auto& def : tools::definitions()) listed.push_back(def.to_json());
  co_return Json{{"tools", std::move(listed)}};
}

// The template spells the session prefix by hand, so it must change together with
// kSessionUriPrefix.
rt::Task<Answer> list_templates() {
  co_return Json{{"resourceTemplates",
                  Json::array({Json{{"uriTemplate", "veltrani://session/{id}"},
                                    {"name", "session"},
                                    {"title", "Session transcript"},
                                    {"description", "A study session's transcript as Markdown; ids come from list_sessions."},
                                    {"mimeType", "text/markdown"}}})}};
}

}  // namespace

ServerInfo KbHandler::get_info() {
  return ServerInfo{Json{{"name", "veltrani-knowledge"}, {"version", "0.1.0"}, {"title", "Veltrani knowledge base"}},
                    Json{{"tools", Json::object()}, {"resources", Json::object()}}, std::string(kInstructions)};
}

// Params are ignored, as the whole list is given at once. The `server::` picks the free coroutine;
// the bare name would find this member itself.
rt::Task<Answer> KbHandler::list_tools(core::Json) const { return server::list_tools(); }
rt::Task<Answer> KbHandler::call_tool(core::Json params) const { return server::call_tool(source_, std::move(params)); }
rt::Task<Answer> KbHandler::list_resources(core::Json params) const {
  return server::list_resources(source_, std::move(params));
}
rt::Task<Answer> KbHandler::list_resource_templates(core::Json) const { return list_templates(); }
rt::Task<Answer> KbHandler::read_resource(core::Json params) const {
  return server::read_resource(source_, std::move(params));
}

void KbHandler::install(mcp::Service& service) const {
  // The callbacks copy the shared pointer and not `this`, so the service may outlive the handler.
  Source source = source_;
  service.method("tools/list", [](mcp::CallContext) { return server::list_tools(); });
  service.method("tools/call", [source](mcp::CallContext ctx) { return server::call_tool(source, std::move(ctx.params)); });
  service.method("resources/list",
                 [source](mcp::CallContext ctx) { return server::list_resources(source, std::move(ctx.params)); });
  service.method("resources/templates/list", [](mcp::CallContext) { return list_templates(); });
  service.method("resources/read",
                 [source](mcp::CallContext ctx) { return server::read_resource(source, std::move(ctx.params)); });
}

// {"query": "cell membrane", "limit": 10} gives "limit:2,query:13".
std::string arg_sizes(const core::Json& arguments) {
  if (!arguments.is_object()) return "";
  std::vector<std::string> items;
  for (const auto& [key, value] : arguments.items()) {
    // A string counts its raw bytes, without quotes or escapes; other values count their JSON
    // text, so null is 4 and [1,2] is 5.
    std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size() : compact(value).size();
    items.push_back(fmt::format("{}:{}", key, size));
  }
  // Sorting whole items is not sorting by key: "id2:3" comes before "id:5", because '2' is a lower
  // byte than ':'.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::optional<std::uint64_t> parse_cursor(std::string_view cursor) {
  // Only one plus is taken off, so "++5" still fails at the digit check.
  if (cursor.starts_with('+')) cursor.remove_prefix(1);
  // Tested after the plus is gone, so "+" alone is refused like the empty text.
  if (cursor.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : cursor) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, the digit 5 gives a limit of 1844674407370955161 and passes, reaching
    // exactly the 64-bit maximum; the digit 6 gives a limit one lower and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace veltrani::kb::server
