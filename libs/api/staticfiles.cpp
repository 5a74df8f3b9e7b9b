/*
 * Serves the interface's files from the configured folder. A request path is stripped of its
 * leading slashes, decoded and sanitized, in that order, and the file is then looked up on a
 * blocking thread. The response carries the opened file itself and not its bytes.
 */
#include "api/staticfiles.h"

#include "api/state.h"
#include "platform/http_server/static_files.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::staticfiles {

namespace {

constexpr std::string_view kIndex = "index.html";

struct Found {
  std::shared_ptr<const http::server::StaticFile> file;  // sent in pieces
  std::string_view type;
};

// Blocking: the file, else the entry page, else nothing.
std::optional<Found> open_with_fallback(const std::filesystem::path& folder, const std::string& relative) {
  auto dir = http::server::StaticDir::open(folder.string());
  if (!dir) return std::nullopt;
  // The type follows the file that was opened: "a.css" gets the type for its own name, while a
  // missing "courses/12" gets the type of the entry page.
  if (auto file = dir->open_file(relative)) return Found{std::move(*file), content_type(relative)};
  if (auto index = dir->open_file(kIndex)) return Found{std::move(*index), content_type(kIndex)};
  return std::nullopt;
}

}  // namespace

std::string_view content_type(std::string_view path) { return http::server::content_type_for(path); }

std::optional<std::string> sanitize(std::string_view path) { return http::server::sanitize_relative(path); }

rt::Task<http::server::Response> serve(std::shared_ptr<AppState> state, const http::server::Request& request) {
  if (!state->ui_dist) co_return http::server::Response::text(404, "no static assets configured");
  // Removes literal slashes, so "//a.js" becomes "a.js". A slash written as "%2F" is still encoded
  // here and is left for sanitize to judge.
  std::string_view path = request.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  auto decoded = http::server::percent_decode(path);
  if (!decoded) co_return http::server::Response::empty(404);
  auto clean = sanitize(*decoded);
  if (!clean) co_return http::server::Response::empty(404);
  // A request for "/" has nothing left after cleaning and asks for the entry page directly.
  std::string relative = clean->empty() ? std::string(kIndex) : std::move(*clean);
  // Captures copies, so the blocking work does not depend on the request or on this coroutine's
  // locals.
  auto open = [folder = *state->ui_dist, relative] { return open_with_fallback(folder, relative); };
  auto found = co_await rt::spawn_blocking(std::move(open));
  if (!found) co_return http::server::Response::empty(404);
  http::server::Response response = http::server::Response::empty(200);
  response.headers.add("content-type", std::string(found->type));
  response.file = std::move(found->file);
  co_return response;
}

}  // namespace veltrani::api::staticfiles
