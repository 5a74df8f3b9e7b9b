#include "api/routes/integrations.h"

#include "api/state.h"

namespace veltrani::api::routes::integrations {

ApiError api_error(const kb_mcp::KbError& error) {
  switch (error.kind) {
    case kb_mcp::KbError::Kind::Disabled: return ApiError::coded(409, "kb_disabled", error.message());
    case kb_mcp::KbError::Kind::StartFailure: return ApiError::coded(409, "kb_start_failed", error.message());
    case kb_mcp::KbError::Kind::Failure: break;
  }
  return ApiError::message(500, error.message());
}

namespace {

// The token is a credential that opens only this machine's loopback server:
// a remote device is never handed it, whichever route answers.
Reply shown_to(const Call& call, core::Json answer) {
  if (const Caller* caller = call.caller(); caller && !caller->is_local()) answer["token"] = nullptr;
  return json_response(200, answer);
}

}  // namespace

rt::Task<Reply> status(Call& call) {
  core::Json answer = co_await call.state->kb->status();
  co_return shown_to(call, std::move(answer));
}

rt::Task<Reply> put(Call& call) {
  const core::Json& body = call.json;
  if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
    co_return std::unexpected(ApiError::message(400, "the body must carry {enabled: boolean}"));
  }
  const bool on = body["enabled"].get<bool>();
  auto changed = co_await call.state->kb->set_enabled(on);
  if (!changed) co_return std::unexpected(api_error(changed.error()));
  co_return shown_to(call, std::move(*changed));
}

rt::Task<Reply> rotate_token(Call& call) {
  auto rotated = co_await call.state->kb->rotate_token();
  if (!rotated) co_return std::unexpected(api_error(rotated.error()));
  co_return shown_to(call, std::move(*rotated));
}

}  // namespace veltrani::api::routes::integrations
