// Test helpers: a session record from a JSON text, compact writing and a
// temporary data folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/testing/temp_dir.h"
#include "store/session/record.h"

namespace veltrani::store::testing {

// A record with the given "messages" array (and any other top-level keys
// in `more`, written as `"key": value, ...`).
inline SessionRecord record(std::string_view messages, std::string_view more = "") {
  std::string text = "{\"id\": \"chat_t\", ";
  if (!more.empty()) {
    text += more;
    text += ", ";
  }
  text += "\"messages\": ";
  text += messages;
  text += "}";
  auto doc = core::parse_json(text);
  EXPECT_TRUE(doc) << text;
  auto r = SessionRecord::from_json(std::move(*doc));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*r);
}

using core::testing::TempDir;

inline std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }

inline std::string compact(const std::vector<core::Json>& list) {
  core::Json a = core::Json::array();
  for (const auto& v : list) a.push_back(v);
  return compact(a);
}

}  // namespace veltrani::store::testing
