/*
 * Serves a turn's tools over MCP on a loopback port and passes the calls on to the drive loop.
 * `start` renders the tool list once, registers the handlers, binds the port and spawns `serve`.
 * Each tools/call then runs as its own `call_tool` coroutine, which sends a message with a
 * one-shot reply over the bridge channel and waits for the outcome. The token held by
 * `BridgeHandle` controls the end: cancelling it first closes the MCP service and then the HTTP
 * server, and `shutdown` also joins the task.
 */
#include "bridge/server.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "bridge/images.h"
#include "logging/log.h"
#include "platform/http_server/router.h"
#include "platform/http_server/server.h"
#include "platform/mcp/service.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {

// The handle is taken by value, so the coroutine owns it across the wait. A handle whose task was
// already taken returns without waiting.
rt::Task<void> BridgeHandle::shutdown(BridgeHandle handle) {
  handle.cancel.cancel();
  if (handle.task) {
    // Moving the task out and emptying the field before the wait leaves the handle's destructor
    // nothing to stop.
    rt::JoinHandle task = std::move(*handle.task);
    handle.task.reset();
    co_await task.join();
  }
}

namespace server {

namespace {

using core::Json;

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
// Reports a failure as an ordinary result flagged `isError`, not as a JSON-RPC error, so the text
// reaches the client as the tool's output.
Json failed_result(std::string text) {
  return Json{{"content", Json::array({text_block(std::move(text))})}, {"isError", true}};
}

// Keeps the parts in order, and an empty list gives an empty content array.
Json done_result(const CallOutcome::Done& done) {
  Json content = Json::array();
  for (const auto& part : done.parts) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) {
      content.push_back(text_block(t->text));
    } else {
      // Whatever is not text is taken to be an image; a third kind of part would make `std::get`
      // throw here.
      const auto& image = std::get<engine::ImagePart>(part);
      // A refused image is replaced by the reason as text in the same place, so one bad part does
      // not cost the whole answer.
      if (auto refused = images::rejection(image.media_type, image.data.size())) {
        content.push_back(text_block(*refused));
      } else {
        content.push_back(Json{{"type", "image"}, {"data", image.data}, {"mimeType", image.media_type}});
      }
    }
  }
  return Json{{"content", std::move(content)}, {"isError", done.is_error}};
}

// "claudecode/toolUseId" from the request's "_meta"; a value that is not a
// string means no id.
std::optional<std::string> tool_use_id(const Json& params) {
  // `params` is const, and indexing a const Json by a missing key is undefined, so each `contains`
  // has to come before its lookup.
  if (!params.is_object() || !params.contains("_meta") || !params["_meta"].is_object()) return std::nullopt;
  const Json& meta = params["_meta"];
  if (!meta.contains("claudecode/toolUseId") || !meta["claudecode/toolUseId"].is_string()) return std::nullopt;
  return meta["claudecode/toolUseId"].get<std::string>();
}

// The sender and the context are taken by value because the coroutine may stay suspended long
// after its caller has returned; `params` refers into that own context.
rt::Task<std::expected<Json, mcp::RpcError>> call_tool(BridgeSender sender, mcp::CallContext ctx) {
  const Json& params = ctx.params;
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tools/call needs a tool name"});
  }
  // Missing or null arguments become {}, while a value such as 42 or a list is refused. This keeps
  // the promise that a forwarded call always carries an object.
  Json arguments = Json::object();
  if (params.contains("arguments") && !params["arguments"].is_null()) {
    if (!params["arguments"].is_object()) {
      co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tools/call arguments must be an object"});
    }
    arguments = params["arguments"];
  }
  auto id = tool_use_id(params);
  // The drive loop gets `reply` and this coroutine keeps `answer`. If the loop drops its half, the
  // wait ends without an outcome.
  auto [reply, answer] = rt::oneshot<CallOutcome>();
  BridgeMsg call{BridgeMsg::Call{params["name"].get<std::string>(), id, std::move(arguments), std::move(reply)}};
  bool sent = co_await sender.send(std::move(call));
  if (!sent) co_return failed_result("bridge closed");
  auto outcome = co_await answer.recv(ctx.cancel);
  // The outcome is looked at first, so an answer that did arrive is delivered even if the call was
  // cancelled meanwhile.
  if (!outcome && ctx.cancel.is_cancelled()) {
    // The server going away is not the client's cancellation.
    if (ctx.closing.is_cancelled()) co_return failed_result("bridge closed");
    // Without an id the drive loop could not tell which call is meant, so no cancel message is
    // sent.
    if (id) {
      BridgeMsg cancel{BridgeMsg::Cancel{*id}};
      co_await sender.send(std::move(cancel));
    }
    co_return failed_result("cancelled");
  }
  if (!outcome) co_return failed_result("bridge closed");
  if (const auto* done = std::get_if<CallOutcome::Done>(&outcome->value)) co_return done_result(*done);
  // A refusal is the one outcome that becomes a JSON-RPC error, with code -32602, instead of a
  // tool result.
  if (const auto* refused = std::get_if<CallOutcome::Refused>(&outcome->value)) {
    co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, refused->message});
  }
  // Only `Closed` is left here.
  co_return failed_result("bridge closed");
}

rt::Task<void> serve(std::unique_ptr<http::server::Server> http, std::shared_ptr<mcp::Service> service,
                     rt::CancellationToken stop) {
  // The HTTP server gets a token of its own because it must stop after the service has closed;
  // sharing `stop` would leave that order open.
  rt::CancellationToken http_stop;
  // Held calls answer "bridge closed" first; the HTTP server then lets
  // those answers go out while it drains.
  auto registration = stop.on_cancel([service, http_stop] {
    service->close();
    http_stop.cancel();
  });
  // An exception ends as a warning, so whoever joins the task sees it finish normally.
  try {
    co_await http->serve(http_stop);
  } catch (const std::exception& e) {
    std::string message = std::string("bridge server error: ") + e.what();
    logging::warn("veltrani_bridge::server", message);
  }
}

}  // namespace

std::expected<Json, std::string> to_mcp_tools(const std::vector<engine::ToolDefinition>& tools) {
  Json out = Json::array();
  for (const auto& def : tools) {
    if (!def.input_schema.is_object()) {
      // Invalid UTF-8 in the schema is replaced while dumping; the default handler would throw in
      // the middle of building the error text.
      return std::unexpected(fmt::format("tool {} input_schema must be a JSON object, got {}", def.name,
                                         def.input_schema.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    out.push_back(Json{{"name", def.name},
                       {"description", def.description},
                       {"inputSchema", def.input_schema},
                       {"annotations", {{"readOnlyHint", true}}}});
  }
  return out;
}

std::optional<http::server::Response> require_bearer(const http::server::Request& request, const core::Secret& token) {
  auto header = request.headers.get("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The length is checked before `substr`, and the rest of the header goes to the comparison
  // untouched: "Bearer  x" with two spaces compares " x" and fails.
  if (!header || header->size() < kScheme.size() || header->substr(0, kScheme.size()) != kScheme ||
      !token.ct_eq(header->substr(kScheme.size()))) {
    return http::server::Response::text(401, "unauthorized");
  }
  return std::nullopt;
}

rt::Task<std::expected<BridgeHandle, std::string>> start(std::vector<engine::ToolDefinition> tools,
                                                          std::shared_ptr<const core::Secret> token,
                                                          BridgeSender sender) {
  auto listed = to_mcp_tools(tools);
  if (!listed) co_return std::unexpected(listed.error());
  // Built once and shared; each tools/list request answers with a copy.
  auto shared_tools = std::make_shared<const Json>(Json{{"tools", std::move(*listed)}});

  mcp::Options options;
  options.capabilities = {{"tools", Json::object()}};
  // The lambda holds a share of the token, so the token lives as long as the service that checks
  // it.
  options.admit = [token](const http::server::Request& req) { return require_bearer(req, *token); };
  auto service = mcp::Service::create(std::move(options));
  service->method("tools/list", [shared_tools](mcp::CallContext) -> rt::Task<std::expected<Json, mcp::RpcError>> {
    co_return *shared_tools;
  });
  service->method("tools/call", [sender](mcp::CallContext ctx) { return call_tool(sender, std::move(ctx)); });
  auto router = std::make_shared<http::server::Router>();
  if (auto installed = service->install(*router); !installed) co_return std::unexpected(installed.error());

  http::server::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  // Port 0 lets the system choose; the real number is read back after binding.
  server_options.port = 0;
  auto ex = co_await boost::asio::this_coro::executor;
  auto http = http::server::Server::bind(ex, server_options, std::move(router));
  if (!http) co_return std::unexpected("bridge bind failed: " + http.error().message());
  std::uint16_t port = (*http)->port();
  if (port == 0) co_return std::unexpected(std::string("bridge addr failed: no port was bound"));
  rt::CancellationToken stop;
  // Spawned as the last step, so the earlier error returns leave no running task behind. `serve`
  // gets a copy of `stop`, and the handle keeps the other end of the same signal.
  auto task = rt::spawn_joinable(ex, serve(std::move(*http), std::move(service), stop));
  co_return BridgeHandle(std::move(stop), std::move(task), port);
}

}  // namespace server
}  // namespace veltrani::bridge
