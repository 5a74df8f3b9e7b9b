/*
 * Ties a response's stream to a cancellation token when the content type asks for it, and hands
 * the response back either way.
 */
#include "api/remote/listener.h"

namespace veltrani::api::listener {

http::server::Response cut_sse(http::server::Response response, const rt::CancellationToken& token) {
  auto type = response.headers.get("content-type");
  if (!type || !response.stream) return response;
  // One unusual byte anywhere in the type leaves the stream uncut; a tab is allowed.
  for (unsigned char c : *type) {
    if (c != '\t' && (c < 32 || c > 126)) return response;
  }
  if (type->starts_with("text/event-stream")) response.stream->end_when(token);
  return response;
}

}  // namespace veltrani::api::listener
