// The user interface's built files, the router's fallback for every path
// that no route takes. A name that is not a file there (a client-side route
// of the interface) gets the entry page "index.html", so that the interface
// loads and routes itself.
//
// The request path is percent-decoded before it is judged, so "%2e%2e" is
// "..": a name with a ".." component or a NUL byte is refused, and files are
// opened beneath the folder without following any symbolic link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/message.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class AppState;

namespace staticfiles {

// By the extension of the last component, compared exactly.
std::string_view content_type(std::string_view path);
// The ordinary components joined by "/", or none for a path that must not
// be served.
std::optional<std::string> sanitize(std::string_view path);

rt::Task<http::server::Response> serve(std::shared_ptr<AppState> state, const http::server::Request& request);

}  // namespace staticfiles
}  // namespace veltrani::api
