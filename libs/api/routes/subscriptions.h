// The settings screen's plans: the learner's ChatGPT account and the Claude
// Code program, read and changed through "/api/subscriptions", and the
// one-time browser hand-off of a ChatGPT sign-in address.
//
// A sign-in can only start on the machine the core runs on: a remote
// device's "open", "login" or "retry" is refused with 403
// "sign_in_on_server" before anything else is looked at. The sign-ins run
// as detached tasks; their progress reaches the screen through
// "subscriptions-changed" and the next GET.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/routes/routes.h"
#include "core/json.h"

namespace veltrani::api {

class ConnectClaude;

namespace routes::subscriptions {

// GET "/api/subscriptions": {"providers": [chatgpt, claude]}.
rt::Task<Reply> status(Call& call);
// POST "/api/subscriptions".
rt::Task<Reply> op(Call& call);
// GET "/api/subscriptions/browser?id=...": 302 to the address once, else 410.
rt::Task<Reply> browser(Call& call);

// The ChatGPT half of POST "/api/subscriptions".
rt::Task<std::expected<core::Json, ApiError>> chatgpt_op(std::shared_ptr<AppState> state, std::string op, core::Json body);
core::Json chatgpt_status_json(AppState& state);

// The detached Claude sign-in: its outcome is logged and announced.
// A second sign-in while one runs starts nothing.
rt::Task<void> claude_op(std::shared_ptr<ConnectClaude> claude, std::weak_ptr<AppState> state);

}  // namespace routes::subscriptions

namespace routes::claude_code {

// GET "/api/claude-code": the installed program's version check while the
// plan is connected; 403 otherwise.
rt::Task<Reply> status(Call& call);

}  // namespace routes::claude_code
}  // namespace veltrani::api
