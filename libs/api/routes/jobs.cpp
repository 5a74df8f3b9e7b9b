#include "api/routes/jobs.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api/state.h"
#include "core/data_dir.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::routes::jobs {

void sort_by_activity(std::vector<store::JobRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const store::JobRecord& a, const store::JobRecord& b) {
    if (!a.updated_at) return false;
    if (!b.updated_at) return true;
    return *a.updated_at > *b.updated_at;
  });
}

rt::Task<Reply> list(Call& call) {
  std::optional<std::string> given;
  for (const auto& [key, value] : call.query) {
    if (key != "chatId") continue;
    if (given) co_return http::server::Response::text(400, "the query string is malformed");
    given = value;
  }
  const std::string id(given ? core::utf8::trim(*given) : std::string_view());
  if (id.empty() || !core::datadir::is_safe_file_id(id)) {
    co_return std::unexpected(ApiError::message(400, "chatId is required"));
  }
  auto state = call.state;
  auto read = [state, id]() -> std::expected<core::Json, ApiError> {
    state->run_recovery_sweep();
    auto records = state->jobs->list_for_chat(id);
    if (!records) return std::unexpected(ApiError::from_store(records.error()));
    sort_by_activity(*records);
    core::Json out = core::Json::array();
    for (const auto& r : *records) out.push_back(store::to_json(r));
    return out;
  };
  auto listed = co_await rt::spawn_blocking(std::move(read));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  core::Json body = core::Json::object();
  body["jobs"] = std::move(*listed);
  body["turnInFlight"] = state->turns.busy(id);
  co_return json_response(200, body);
}

}  // namespace veltrani::api::routes::jobs
