// Test helpers: transcripts written compactly, outcomes read back.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.h"
#include "store/session/record.h"
#include "store/session/testing/test_util.h"
#include "tools/framework/tool.h"

namespace veltrani::agents::testing {

// A parse failure is recorded as a non-fatal expectation showing the offending text, and a null
// value is returned, so the empty result is never dereferenced and the calling test runs on.
inline core::Json json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : core::Json();
}

// An assistant reply holding `blocks` (comma-separated JSON blocks); `extra`
// adds keys such as `,"stopReason":"aborted"`.
inline std::string reply(std::string_view id, std::string_view blocks, std::string_view extra = "") {
  // The pieces are pasted in without escaping: a quote inside `id` would break the JSON, and
  // `extra` must bring its own leading comma.
  return std::string(R"({"role":"assistant","id":")") + std::string(id) + R"(","content":[)" + std::string(blocks) +
         "]" + std::string(extra) + "}";
}
inline std::string call(std::string_view id, std::string_view name, std::string_view args = "{}") {
  return std::string(R"({"type":"toolCall","id":")") + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","arguments":)" + std::string(args) + "}";
}
inline std::string result(std::string_view call_id, std::string_view name, bool error = false,
                          std::string_view details = "") {
  // The message id is derived from the call id: result("c1", "echo") has id "r_c1" and toolCallId
  // "c1", so two results for one call would share an id. `details` is raw JSON, and its key is
  // left out when empty.
  return std::string(R"({"role":"toolResult","id":"r_)") + std::string(call_id) + R"(","toolCallId":")" +
         std::string(call_id) + R"(","toolName":")" + std::string(name) + R"(","content":[],"isError":)" +
         (error ? "true" : "false") + (details.empty() ? "" : R"(,"details":)" + std::string(details)) + "}";
}
inline std::string user(std::string_view id, std::string_view text) {
  return std::string(R"({"role":"user","id":")") + std::string(id) + R"(","content":")" + std::string(text) + "\"}";
}
inline std::string list(std::initializer_list<std::string> items) {
  std::string s = "[";
  // The size exceeds 1 once something follows the bracket, so the first item gets no comma: {"a",
  // "b"} gives [a,b] and no items give [].
  for (const auto& i : items) s += (s.size() > 1 ? "," : "") + i;
  return s + "]";
}
inline store::SessionRecord record(std::string_view messages, std::string_view more = "") {
  return store::testing::record(messages, more);
}

inline std::string text_of(const tools::ToolOutcome& o) {
  // Another kind of content yields a placeholder instead of an exception, so a text comparison
  // fails readably.
  if (const auto* t = std::get_if<tools::ToolContent::Text>(&o.content.value)) return t->text;
  return "<not text>";
}
inline std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }

}  // namespace veltrani::agents::testing
