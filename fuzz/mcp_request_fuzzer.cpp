// A JSON-RPC message POSTed to an MCP server of ours, in a session opened by
// a proper "initialize" first. Properties: the answer is one of the statuses
// the transport gives; a JSON answer is a JSON-RPC 2.0 object carrying
// either a result or an error; an answer to a request carries the request's
// own id; the echo method gives back the params it was sent.
#include <algorithm>
#include <iterator>

#include "fuzz_support.h"
#include "platform/http_server/router.h"
#include "platform/mcp/service.h"
#include "platform/rt/runtime.h"

using namespace veltrani;
using http::server::BodyError;
using http::server::Request;
using http::server::Response;
using mcp::Json;

namespace {

class WholeBody final : public http::server::BodyReader {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  rt::Task<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (done_) co_return std::optional<std::string>();
    done_ = true;
    co_return std::optional<std::string>(std::move(body_));
  }

 private:
  std::string body_;
  bool done_ = false;
};

Request post(std::string body, std::string_view session) {
  Request req;
  req.method = "POST";
  req.target = "/mcp";
  req.path = "/mcp";
  req.headers.set("host", "127.0.0.1:4000");
  req.headers.set("content-type", "application/json");
  if (!session.empty()) req.headers.set("mcp-session-id", std::string(session));
  req.reader = std::make_shared<WholeBody>(std::move(body));
  req.peer_address = "127.0.0.1";
  return req;
}

rt::Task<Response> send(const http::server::Router& router, std::string body, std::string session) {
  Request req = post(std::move(body), session);
  auto response = co_await router.handle(req);
  co_return response;
}

// Named, and taking the params alone: g++ 12 emits a coroutine lambda in
// the entry point twice under one symbol, and miscompiles coroutines that
// take an aggregate of tokens by value.
rt::Task<std::expected<Json, mcp::RpcError>> echo_params(Json params) { co_return params; }
rt::Task<std::expected<Json, mcp::RpcError>> echo(mcp::CallContext ctx) { return echo_params(std::move(ctx.params)); }

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static rt::Runtime runtime(1, 1);
  const std::string body(fuzz::as_text(data, size));

  mcp::Options options;
  options.body_limit = 1 << 16;
  auto service = mcp::Service::create(options);
  service->method("echo", echo);
  http::server::Router router;
  fuzz::check(service->install(router).has_value(), "the service did not install");

  const Response opened = runtime.block_on(send(router, std::string(kInitialize), std::string()));
  const std::string session(opened.headers.get("mcp-session-id").value_or(""));
  fuzz::check(opened.status == 200 && !session.empty(), "initialize opened no session");

  const Response r = runtime.block_on(send(router, body, session));
  const int known[] = {200, 202, 400, 404, 413, 415};
  fuzz::check(std::find(std::begin(known), std::end(known), r.status) != std::end(known), "an unknown status");
  if (r.headers.get("content-type") == "application/json") {
    Json answer = Json::parse(r.body, nullptr, false);
    fuzz::check(answer.is_object() && answer.value("jsonrpc", "") == "2.0", "a JSON answer that is not JSON-RPC");
    fuzz::check(answer.contains("result") != answer.contains("error"), "an answer with both or neither result and error");
    Json request = Json::parse(body, nullptr, false);
    if (r.status == 200 && request.is_object() && request.contains("id")) {
      fuzz::check(answer["id"] == request["id"], "an answer to another id");
      if (request.value("method", Json()) == "echo" && answer.contains("result")) {
        const Json params = request.contains("params") ? request["params"] : Json(nullptr);
        fuzz::check(answer["result"] == params, "the echo came back changed");
      }
    }
  }
  service->close();
  return 0;
}
