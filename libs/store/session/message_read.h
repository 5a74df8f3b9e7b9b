// How a transcript item and its blocks are read (internal to the session
// records), written once for the two sources they come from: a JSON
// document (message.cpp) and the parse of a session file (message_dom.cpp),
// so the two cannot build different records.
//
// A source `Src` reads objects of its type `Obj` and member values `Val`:
//   tag(obj, key)            the one text `key` member (message_shape.h single_tag)
//   fits(obj, tag, fields)   message_shape.h fits
//   take_members(obj, tag, fields, extra, on_field(int index, Val&))
//                            each defined member to on_field, the others
//                            (the first of a repeated key) into `extra`;
//                            called only right after fits(obj, tag, fields)
//                            said yes
//   text(v) opt_text(v) any(v) opt_any(v) boolean(v) opt_count(v) blocks(v)
//                            a value the shape has already checked; opt_*
//                            read null as absent
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "store/session/message.h"
#include "store/session/message_shape.h"

namespace veltrani::store::detail {

// Gives `sink` the known block `v` holds (a KnownBlock member) and returns
// true, or returns false when it is not one.
template <typename Src, typename Obj, typename Sink>
bool known_block(Src& src, Obj& v, Sink&& sink) {
  const auto type = src.tag(v, "type");
  if (!type) return false;
  if (*type == "text" || *type == "thinking") {
    if (!src.fits(v, "type", kTextFields)) return false;
    std::string text;
    core::Json extra = core::Json::object();
    src.take_members(v, "type", kTextFields, extra, [&](int, auto& val) { text = src.text(val); });
    if (*type == "text") {
      sink(KnownBlock::Text{std::move(text), std::move(extra)});
    } else {
      sink(KnownBlock::Thinking{std::move(text), std::move(extra)});
    }
    return true;
  }
  if (*type == "toolCall") {
    if (!src.fits(v, "type", kToolCallFields)) return false;
    KnownBlock::ToolCall call;
    src.take_members(v, "type", kToolCallFields, call.extra, [&](int i, auto& val) {
      switch (i) {
        case 0: call.id = src.text(val); break;
        case 1: call.name = src.text(val); break;
        case 2: call.arguments = src.any(val); break;
      }
    });
    sink(std::move(call));
    return true;
  }
  return false;
}

template <typename Src, typename Obj>
UserMessage take_user(Src& src, Obj& v) {
  UserMessage m;
  src.take_members(v, "role", kUserFields, m.extra, [&](int i, auto& val) {
    switch (i) {
      case 0: m.id = src.text(val); break;
      case 1: m.content = src.text(val); break;
      case 2: m.timestamp = src.opt_text(val); break;
    }
  });
  return m;
}

template <typename Src, typename Obj>
session::AssistantMessage take_assistant(Src& src, Obj& v) {
  session::AssistantMessage m;
  src.take_members(v, "role", kAssistantFields, m.extra, [&](int i, auto& val) {
    switch (i) {
      case 0: m.id = src.text(val); break;
      case 1: m.content = src.blocks(val); break;
      case 2: m.timestamp = src.opt_text(val); break;
      case 3: m.provider = src.opt_text(val); break;
      case 4: m.model = src.opt_text(val); break;
      case 5: m.usage = src.opt_any(val); break;
      case 6: m.stop_reason = src.opt_text(val); break;
      case 7: m.error_message = src.opt_text(val); break;
      case 8: m.context_window = src.opt_count(val); break;
    }
  });
  return m;
}

template <typename Src, typename Obj>
ToolResultMessage take_tool_result(Src& src, Obj& v) {
  ToolResultMessage m;
  src.take_members(v, "role", kToolResultFields, m.extra, [&](int i, auto& val) {
    switch (i) {
      case 0: m.id = src.text(val); break;
      case 1: m.tool_call_id = src.text(val); break;
      case 2: m.tool_name = src.text(val); break;
      case 3: m.content = src.blocks(val); break;
      case 4: m.details = src.opt_any(val); break;
      case 5: m.is_error = src.boolean(val); break;
      case 6: m.timestamp = src.opt_text(val); break;
    }
  });
  return m;
}

template <typename Src, typename Obj>
MarkerMessage take_marker(Src& src, Obj& v) {
  MarkerMessage m;
  src.take_members(v, "role", kMarkerFields, m.extra, [&](int i, auto& val) {
    switch (i) {
      case 0: m.id = src.text(val); break;
      case 1: m.custom_type = src.text(val); break;
      case 2: m.content = src.text(val); break;
      case 3: m.display = src.boolean(val); break;
      case 4: m.details = src.opt_any(val); break;
      case 5: m.timestamp = src.opt_text(val); break;
    }
  });
  return m;
}

// Gives `sink` the known message `v` holds (one of the KnownMessage types)
// and returns true, or returns false when it is not one. A list of blocks of
// the right type makes no message raw, whatever its blocks hold.
template <typename Src, typename Obj, typename Sink>
bool known_message(Src& src, Obj& v, Sink&& sink) {
  const auto role = src.tag(v, "role");
  if (!role) return false;
  if (*role == "user") {
    if (!src.fits(v, "role", kUserFields)) return false;
    sink(take_user(src, v));
    return true;
  }
  if (*role == "assistant") {
    if (!src.fits(v, "role", kAssistantFields)) return false;
    sink(take_assistant(src, v));
    return true;
  }
  if (*role == "toolResult") {
    if (!src.fits(v, "role", kToolResultFields)) return false;
    sink(take_tool_result(src, v));
    return true;
  }
  if (*role == "custom") {
    if (!src.fits(v, "role", kMarkerFields)) return false;
    sink(take_marker(src, v));
    return true;
  }
  return false;
}

}  // namespace veltrani::store::detail
