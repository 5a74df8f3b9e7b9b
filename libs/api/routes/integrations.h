// The settings screen's view of the knowledge-base integration: read its
// status, turn it on or off, replace its bearer token. Each route calls one
// operation of the integration state and answers with its status object;
// a remote device sees it with "token": null, since the token only opens
// 127.0.0.1 of the machine that serves it.
#pragma once

#include "api/error.h"
#include "api/kb/kb.h"
#include "api/routes/routes.h"

namespace veltrani::api::routes::integrations {

// GET "/api/integrations/kb"
rt::Task<Reply> status(Call& call);
// PUT "/api/integrations/kb" {"enabled": boolean}
rt::Task<Reply> put(Call& call);
// POST "/api/integrations/kb/token"
rt::Task<Reply> rotate_token(Call& call);

// 409 "kb_disabled", 409 "kb_start_failed", or 500 with the message.
ApiError api_error(const kb_mcp::KbError& error);

}  // namespace veltrani::api::routes::integrations
