/*
 * Reports what the resolver picks for a default-constructed search configuration; availability is
 * a constant, and a missing note becomes an empty string, not null.
 */
#include "api/routes/search.h"

#include "api/error.h"
#include "tools/web/search.h"

namespace veltrani::api::routes::search {

rt::Task<Reply> status(Call&) {
  const tools::ResolvedSearch resolved = tools::search::resolve_search(tools::SearchConfig{});
  core::Json reply = core::Json::object();
  reply["available"] = true;
  reply["engine"] = resolved.engine;
  reply["reason"] = resolved.note.value_or("");
  co_return json_response(200, reply);
}

}  // namespace veltrani::api::routes::search
