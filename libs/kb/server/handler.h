// KbHandler: what the knowledge-base server answers to an assistant, over
// the shared knowledge source: who it is, the five tools, and two kinds of
// resource (the notebook, one session's transcript), both as Markdown. The
// protocol itself (sessions, "initialize", "ping", framing) is the MCP
// layer's; the handler only gives results and errors.
//
// It keeps nothing but the source, so copies share it and requests never
// wait on one another here; every store read runs as one job on the
// blocking pool. Its log events carry labels and sizes, never an argument,
// a cursor or a URI.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "kb/source.h"
#include "platform/mcp/service.h"
#include "platform/rt/task.h"

namespace veltrani::kb::server {

inline constexpr std::string_view kLogTarget = "veltrani::kb_mcp";
inline constexpr std::string_view kNotebookUri = "veltrani://notebook";
inline constexpr std::string_view kSessionUriPrefix = "veltrani://session/";
inline constexpr std::size_t kResourcePage = 50;

// The server's self-description as "initialize" gives it.
struct ServerInfo {
  core::Json server_info;   // name, version, title
  core::Json capabilities;  // {"tools": {}, "resources": {}}
  std::string instructions;
};

using Answer = std::expected<core::Json, mcp::RpcError>;

class KbHandler {
 public:
  explicit KbHandler(std::shared_ptr<const KnowledgeSource> source) : source_(std::move(source)) {}

  static ServerInfo get_info();
  // Each takes the request's params (null when it had none).
  rt::Task<Answer> list_tools(core::Json params) const;
  rt::Task<Answer> call_tool(core::Json params) const;
  rt::Task<Answer> list_resources(core::Json params) const;
  rt::Task<Answer> list_resource_templates(core::Json params) const;
  rt::Task<Answer> read_resource(core::Json params) const;

  // Registers the five methods on a service.
  void install(mcp::Service& service) const;

 private:
  std::shared_ptr<const KnowledgeSource> source_;
};

// "key:size" per member (a string's UTF-8 bytes, anything else its compact
// JSON's bytes), sorted by the whole item's bytes, joined by ",".
std::string arg_sizes(const core::Json& arguments);

// A listing cursor: decimal digits, one optional leading "+", within 64
// bits; none for anything else.
std::optional<std::uint64_t> parse_cursor(std::string_view cursor);

}  // namespace veltrani::kb::server
