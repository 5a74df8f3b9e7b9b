// How deep a JSON value nests, for checks against what the reader accepts
// (core::kMaxJsonDepth): the writers of json.h and the places that take
// nested values from outside and must be able to store them.
#pragma once

#include <cstddef>

#include "core/json.h"

namespace veltrani::core {

// 0 for a scalar, 1 for [] or {"a": 1}, 2 for [[]]. Counting stops once it
// passes `limit`, so a value of any depth costs at most that much.
std::size_t json_depth(const Json& value, std::size_t limit = kMaxJsonDepth + 1);

}  // namespace veltrani::core
