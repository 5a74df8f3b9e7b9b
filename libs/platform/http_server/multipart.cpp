/*
 * Splits a multipart body into part heads and pieces of content while holding only a window of it.
 * next_part and read search buffer_ from start_ and call fill when the bytes at hand cannot settle
 * the matter. state_ tells whose turn it is: next_part sets Content after a head, read sets
 * Headers on reaching a delimiter, and next_part then consumes that delimiter and parses another
 * head or ends in Done. Since fill may move the buffer, the loops take their views of it anew
 * afterwards.
 */
#include "platform/http_server/multipart.h"

namespace veltrani::http::server {

namespace {

// Bounds how far the buffer may grow while the empty line that ends a part's headers has not come.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

MultipartError error(std::string text) { return {std::move(text)}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads `key=value` parameters after the first ';' of a header value; quoted
// values may escape characters with a backslash.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    // A parameter without '=' is skipped. When no ';' follows either, i becomes npos and the loop
    // ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string_view name = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string parsed;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // The backslash is dropped and the byte after it kept, so an escaped quote does not end
        // the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        parsed.push_back(value[j++]);
      }
      // The search starts at the closing quote, so a ';' inside the quotes does not separate
      // parameters.
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      parsed = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (iequals(name, key)) return parsed;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (!iequals(trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  // RFC 2046 limits a boundary to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// A delimiter includes the line break before it, yet a body may open directly with its first
// boundary. Seeding the buffer with a line break lets that one match too.
MultipartReader::MultipartReader(std::shared_ptr<BodyReader> body, std::string boundary)
    : body_(std::move(body)), delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

// Gives true after appending a piece, false once the body is over, and an error when the reader
// fails. It may shift buffer_ and start_, so callers must not keep offsets or views across it.
rt::Task<std::expected<bool, MultipartError>> MultipartReader::fill() {
  if (body_ended_) co_return false;
  // The consumed prefix goes only when it is longer than what remains, so an erase moves fewer
  // bytes than it frees and copying stays proportional to the input.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  auto piece = co_await body_->next();
  if (!piece) co_return std::unexpected(error(piece.error().text));
  if (!*piece) {
    body_ended_ = true;
    co_return false;
  }
  buffer_ += **piece;
  co_return true;
}

// Outside Content this gives nothing and leaves the state alone, so it may be called again after a
// part has ended.
rt::Task<std::expected<std::optional<std::string>, MultipartError>> MultipartReader::read() {
  if (state_ != State::Content) co_return std::optional<std::string>();
  for (;;) {
    auto at = buffer_.find(delimiter_, start_);
    if (at == start_) {
      state_ = State::Headers;  // the delimiter is consumed by next_part
      co_return std::optional<std::string>();
    }
    if (at != std::string::npos) {
      std::string piece = buffer_.substr(start_, at - start_);
      start_ = at;
      co_return piece;
    }
    // Bytes that could begin a delimiter stay until more arrive.
    std::size_t safe = buffer_.size() >= delimiter_.size() ? buffer_.size() - delimiter_.size() + 1 : 0;
    // With a 7-byte delimiter and 100 bytes buffered, safe is 94: the last 6 bytes may begin a
    // delimiter, while a complete one would have been found above. If safe is not past start_,
    // there is nothing to hand out yet.
    if (safe > start_) {
      std::string piece = buffer_.substr(start_, safe - start_);
      start_ = safe;
      co_return piece;
    }
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    // Content without a closing delimiter is a truncated body and must not pass for a finished
    // part.
    if (!*more) co_return std::unexpected(error("the multipart body ended inside a part"));
  }
}

rt::Task<std::expected<std::optional<PartHead>, MultipartError>> MultipartReader::next_part() {
  if (state_ == State::Done) co_return std::optional<PartHead>();
  // Discards unread content. The loop ends because read switches to Headers at the delimiter.
  while (state_ == State::Content) {
    auto piece = co_await read();
    if (!piece) co_return std::unexpected(piece.error());
  }
  if (state_ == State::Preamble) {
    for (;;) {
      auto at = buffer_.find(delimiter_, start_);
      if (at != std::string::npos) {
        start_ = at;
        break;
      }
      // Drops preamble text but keeps one delimiter's length, since a delimiter may be split
      // between two pieces.
      if (buffer_.size() > delimiter_.size()) start_ = buffer_.size() - delimiter_.size();
      auto more = co_await fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(error("the multipart body has no boundary"));
    }
  }
  // At a delimiter: "--" ends the body, otherwise a line break opens a part.
  for (;;) {
    std::string_view rest = std::string_view(buffer_).substr(start_ + delimiter_.size());
    // What follows the closing "--" is not examined. A lone '-' at the end of the buffer has no
    // line break after it, so it waits for more bytes below.
    if (rest.starts_with("--")) {
      state_ = State::Done;
      co_return std::optional<PartHead>();
    }
    auto nl = rest.find("\r\n");
    if (nl != std::string_view::npos) {
      // Only spaces and tabs may stand between the boundary and its line break.
      if (!trim(rest.substr(0, nl)).empty()) co_return std::unexpected(error("malformed multipart boundary line"));
      start_ += delimiter_.size() + nl + 2;
      break;
    }
    if (rest.size() > 256) co_return std::unexpected(error("malformed multipart boundary line"));
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(error("the multipart body ended inside a boundary"));
  }
  // The header block, up to the empty line.
  std::size_t end;
  for (;;) {
    std::string_view rest = std::string_view(buffer_).substr(start_);
    // A part without headers has its empty line right here; searching for "\r\n\r\n" would run on
    // into the content.
    if (rest.starts_with("\r\n")) {
      end = start_;
      break;
    }
    auto at = rest.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      // The 2 keeps the last header's line break in the block. end then points at the empty line,
      // which is skipped once the headers are parsed.
      end = start_ + at + 2;
      break;
    }
    if (rest.size() > kMaxHeaderBlock) co_return std::unexpected(error("multipart part headers are too large"));
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(error("the multipart body ended inside part headers"));
  }
  PartHead head;
  std::string_view block = std::string_view(buffer_).substr(start_, end - start_);
  while (!block.empty()) {
    auto nl = block.find("\r\n");
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) co_return std::unexpected(error("malformed multipart part header"));
    head.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  start_ = end + 2;
  if (auto cd = head.headers.get("content-disposition")) {
    // A missing name becomes empty, while a missing filename stays absent and so differs from an
    // empty one.
    head.name = header_param(*cd, "name").value_or("");
    head.filename = header_param(*cd, "filename");
  }
  if (auto ct = head.headers.get("content-type")) head.content_type = std::string(*ct);
  state_ = State::Content;
  co_return head;
}

}  // namespace veltrani::http::server
