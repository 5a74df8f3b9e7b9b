// GET /api/security: where credentials are kept, for the settings screen
// (and a small authenticated request for a shell testing a saved server):
// {"secretStorage": "keychain" or "file", "keychainName": the keyring's
// display name or null}. The answer reports the choice made at start-up.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api::routes::security {

rt::Task<Reply> read(Call& call);

}  // namespace veltrani::api::routes::security
