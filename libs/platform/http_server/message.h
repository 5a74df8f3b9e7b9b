// What handlers of the HTTP server see: a request with its peer, captures and
// tags, and a response whose body is either whole or a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http_server/stream_body.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::http::server {

class StaticFile;

// Why a streamed request body could not be read further.
struct BodyError {
  enum class Kind { TooLarge, Closed, Malformed };
  Kind kind;
  std::string text;
  const std::string& message() const { return text; }
};

// A request body read piece by piece, for routes that take large uploads.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece, or nothing at the end of the body.
  virtual rt::Task<std::expected<std::optional<std::string>, BodyError>> next() = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  std::string path;    // the target's path, not decoded
  std::string query;   // after '?', not decoded; empty when absent
  Headers headers;
  std::string body;                    // routes that take their body whole
  std::shared_ptr<BodyReader> reader;  // routes that stream their body
  std::string peer_address;            // numeric, without brackets
  std::uint16_t peer_port = 0;
  bool secure = false;  // arrived over TLS
  // Routes that watch their peer: cancelled once the client has closed its
  // connection while the handler runs. Absent for other routes.
  std::optional<rt::CancellationToken> peer_gone;
  // Path captures, percent-decoded, in template order.
  std::vector<std::pair<std::string, std::string>> params;

  std::string_view param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }

  // Tags that layers attach for handlers (the caller's identity, say); one
  // value per type.
  template <typename T>
  void set_tag(T value) {
    auto p = std::make_shared<T>(std::move(value));
    for (auto& [type, v] : tags_) {
      if (type == typeid(T)) {
        v = std::move(p);
        return;
      }
    }
    tags_.emplace_back(std::type_index(typeid(T)), std::move(p));
  }
  template <typename T>
  const T* tag() const {
    for (const auto& [type, v] : tags_) {
      if (type == typeid(T)) return static_cast<const T*>(v.get());
    }
    return nullptr;
  }

 private:
  friend class Router;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> tags_;
  const void* target_ = nullptr;  // the router's resolved target
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent as it is pushed, and `body` is ignored.
  std::shared_ptr<StreamBody> stream;
  // When set (and `stream` is not), the body is this file, read and sent
  // in pieces with the length it had when opened; `body` is ignored.
  std::shared_ptr<const StaticFile> file;

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status) {
    Response r;
    r.status = status;
    return r;
  }
};

// Percent-decodes a path segment or query component; nothing when an escape
// is malformed. `plus_as_space` is for form-encoded queries.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace veltrani::http::server
