/*
 * Builds the JSON lines sent to the program and picks control lines out of its output. The writers
 * stream keys directly into a string in a fixed order and end in finish_line, which guarantees one
 * line feed and no half-written object. In the other direction parse_control filters by a cheap
 * text search before it parses, and context_window_from reads the one number needed from an
 * answer's payload.
 */
#include "bridge/control.h"

#include <cstring>

#include <fmt/format.h>

#include "bridge/json_read.h"
#include "core/json_writer.h"

namespace veltrani::bridge::control {

using core::Json;
using core::JsonWriter;

namespace {

// A writer's text plus the line feed; the lone line feed when writing failed.
std::string finish_line(JsonWriter& w, std::string& out) {
  // A failed writer may have left part of an object in the buffer; clearing it keeps that fragment
  // from being sent.
  if (!w.finish()) out.clear();
  out += '\n';
  // `out` is a reference parameter, so without the move the whole line, images included, would be
  // copied.
  return std::move(out);
}

// `summary` adds the "detail" member after "subtype"; the context-usage request sets it, the
// initialize request does not.
std::string control_request(std::string_view id, std::string_view subtype, bool summary) {
  std::string out;
  JsonWriter w(out, JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("type");
  w.string("control_request");
  w.key("request_id");
  w.string(id);
  w.key("request");
  w.begin_object();
  w.key("subtype");
  w.string(subtype);
  if (summary) {
    w.key("detail");
    w.string("summary");
  }
  w.end_object();
  w.end_object();
  return finish_line(w, out);
}

}  // namespace

std::string line(const Json& value) {
  std::string out;
  if (!core::append_compact(out, value)) out.clear();
  out += '\n';
  return out;
}

std::string user_message(std::span<const transcript::Block> blocks) {
  // Room for the whole line up front: a replay may carry a hundred large
  // images, and growing the buffer would copy them again.
  std::size_t size = 96;
  // An estimate, not a limit. A text of 800 bytes reserves 800 + 100 + 32 = 932, the eighth being
  // room for escapes; an image adds 80 for roughly 70 bytes of JSON around its data. Text with
  // many escapes can still make the buffer grow.
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<transcript::TextBlock>(&b)) {
      size += t->text.size() + t->text.size() / 8 + 32;
    } else if (const auto* i = std::get_if<transcript::ImageBlock>(&b)) {
      size += i->data().size() + i->media_type().size() + 80;
    }
  }
  std::string out;
  out.reserve(size);
  JsonWriter w(out, JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("type");
  w.string("user");
  w.key("message");
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.begin_array();
  for (const auto& b : blocks) {
    w.begin_object();
    if (const auto* t = std::get_if<transcript::TextBlock>(&b)) {
      w.key("type");
      w.string("text");
      w.key("text");
      w.string(t->text);
    } else {
      // std::get throws if the block is neither text nor image, so a new block type needs its own
      // branch here and in the size estimate above.
      const auto& i = std::get<transcript::ImageBlock>(b);
      w.key("type");
      w.string("image");
      w.key("source");
      w.begin_object();
      w.key("type");
      w.string("base64");
      w.key("media_type");
      w.string(i.media_type());
      w.key("data");
      w.string(i.data());
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("parent_tool_use_id");
  w.null();
  w.end_object();
  return finish_line(w, out);
}

std::string initialize_request(std::string_view id) { return control_request(id, "initialize", false); }

std::string context_usage_request(std::string_view id) { return control_request(id, "get_context_usage", true); }

// The id is echoed as given, also when it is empty because the request carried none.
std::string error_response(std::string_view request_id) {
  std::string out;
  JsonWriter w(out, JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("type");
  w.string("control_response");
  w.key("response");
  w.begin_object();
  w.key("subtype");
  w.string("error");
  w.key("request_id");
  w.string(request_id);
  w.key("error");
  w.string("not supported by this host");
  w.end_object();
  w.end_object();
  return finish_line(w, out);
}

std::string request_id(std::string_view kind, std::uint64_t n) { return fmt::format("veltrani-{}-{}", kind, n); }

std::optional<ControlMessage> parse_control(std::string_view line) {
  static constexpr std::string_view kMark = "\"control_";
  // Most of the stream can skip a JSON parse this way. A hit proves nothing yet: model text
  // quoting "control_request" passes the search too and is sorted out by the "type" check below.
  if (!::memmem(line.data(), line.size(), kMark.data(), kMark.size())) return std::nullopt;
  auto parsed = core::parse_json(line);
  if (!parsed) return std::nullopt;
  auto type = detail::text(detail::field(*parsed, "type"));
  if (!type) return std::nullopt;
  if (*type == "control_request") {
    auto id = detail::text(detail::field(*parsed, "request_id"));
    // A missing or non-string id, such as 7, becomes the empty string, so the request is still
    // recognised.
    return ControlMessage{ControlMessage::Request{id ? std::string(*id) : std::string()}};
  }
  if (*type == "control_response") {
    const Json* response = detail::field(*parsed, "response");
    if (!response) return std::nullopt;
    auto id = detail::text(detail::field(response, "request_id"));
    // An answer without a text id cannot be matched to a request, so it is not reported as a
    // control message.
    if (!id) return std::nullopt;
    ControlMessage::Response r;
    r.request_id = std::string(*id);
    // A missing "subtype" compares unequal and so counts as failure.
    r.success = detail::text(detail::field(response, "subtype")) == "success";
    const Json* payload = detail::field(response, "response");
    r.response = payload ? *payload : Json(nullptr);
    return ControlMessage{std::move(r)};
  }
  // Other control types, such as "control_cancel_request", are reported as such, which keeps them
  // away from the stream parser.
  if (type->starts_with("control_")) return ControlMessage{ControlMessage::Other{}};
  return std::nullopt;
}

std::optional<std::uint64_t> context_window_from(const Json& payload) {
  // 9007199254740991. Above it a double no longer represents every integer: 2^53 and 2^53 + 1
  // become the same value.
  constexpr std::uint64_t kLargestExact = (std::uint64_t{1} << 53) - 1;
  auto n = detail::whole(detail::field(payload, "maxTokens"));
  if (!n || *n < 1 || *n > kLargestExact) return std::nullopt;
  return n;
}

}  // namespace veltrani::bridge::control
