#include "api/routes/notebook.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "documents/notebook/document.h"
#include "documents/notebook/notebook.h"
#include "api/state.h"
#include "core/timefmt.h"
#include "platform/rt/blocking.h"

namespace veltrani::api {
namespace {

using Built = std::expected<std::string, ApiError>;

// A blocking job that throws or is cancelled answers 500 with its text.
ApiError job_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return ApiError::message(500, e.what());
  } catch (...) {
  }
  return ApiError::message(500, "the notebook could not be built");
}

// Runs a build on the blocking pool; a job that throws or is cancelled
// becomes its 500.
rt::Task<Built> build_on_pool(std::function<Built()> job) {
  std::exception_ptr failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(job_failure(failure));
}

}  // namespace

namespace routes::graph {

rt::Task<Reply> export_notebook(Call& call) {
  auto job = [state = call.state, time = core::timefmt::now_iso()]() -> Built {
    auto text = ::veltrani::documents::notebook::build(*state->graph, *state->chats, std::nullopt, time);
    if (!text) return std::unexpected(ApiError::from_store(text.error()));
    return std::move(*text);
  };
  Built built = co_await build_on_pool(std::move(job));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto response = http::server::Response::text(200, std::move(*built), "text/markdown; charset=utf-8");
  response.headers.set("content-disposition", "attachment; filename=\"notebook.md\"");
  co_return response;
}

}  // namespace routes::graph

namespace notebook::document {

rt::Task<routes::Reply> route(routes::Call& call) {
  auto job = [state = call.state, time = core::timefmt::now_iso()]() -> Built {
    auto doc = ::veltrani::documents::notebook::document::build(*state->graph, *state->chats, time);
    if (!doc) return std::unexpected(ApiError::from_store(doc.error()));
    auto text = ::veltrani::documents::notebook::document::to_json_text(*doc);
    if (!text) return std::unexpected(ApiError::message(500, text.error().message()));
    return std::move(*text);
  };
  Built built = co_await build_on_pool(std::move(job));
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return http::server::Response::text(200, std::move(*built), "application/json");
}

}  // namespace notebook::document
}  // namespace veltrani::api
