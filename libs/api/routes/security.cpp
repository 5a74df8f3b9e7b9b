/*
 * Reports two separate answers of the secret store: in_use picks the storage word, and a missing
 * backend name becomes an explicit JSON null.
 */
#include "api/routes/security.h"

#include "api/error.h"
#include "api/state.h"

namespace veltrani::api::routes::security {

rt::Task<Reply> read(Call& call) {
  const auto& secrets = call.state->secrets;
  core::Json reply = core::Json::object();
  reply["secretStorage"] = secrets.in_use() ? "keychain" : "file";
  const auto name = secrets.backend_name();
  reply["keychainName"] = name ? core::Json(*name) : core::Json(nullptr);
  co_return json_response(200, reply);
}

}  // namespace veltrani::api::routes::security
