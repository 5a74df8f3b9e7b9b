// A streaming reader of multipart/form-data bodies: parts arrive one after
// another and each part's content comes piece by piece, so an upload of any
// size passes through in bounded memory.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http_server/message.h"
#include "platform/rt/task.h"

namespace veltrani::http::server {

struct MultipartError {
  std::string text;
  const std::string& message() const { return text; }
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct PartHead {
  Headers headers;
  std::string name;                     // from content-disposition
  std::optional<std::string> filename;  // from content-disposition
  std::string content_type;             // empty when not given
};

class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<BodyReader> body, std::string boundary);

  // Moves to the next part, skipping what is left of the current one;
  // nothing after the last part.
  rt::Task<std::expected<std::optional<PartHead>, MultipartError>> next_part();
  // The next piece of the current part's content; nothing at its end.
  rt::Task<std::expected<std::optional<std::string>, MultipartError>> read();

 private:
  enum class State { Preamble, Headers, Content, Done };
  rt::Task<std::expected<bool, MultipartError>> fill();

  std::shared_ptr<BodyReader> body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buffer_;
  std::size_t start_ = 0;  // consumed prefix of buffer_
  State state_ = State::Preamble;
  bool body_ended_ = false;
};

}  // namespace veltrani::http::server
