// How deep a tool call's arguments may nest and still be stored. They sit
// five containers down in a session file (the record, "messages", the
// message, "content", the block), and the file must read back within the
// parser's limit; deeper arguments from a model are refused before a tool
// runs (tools/framework/registry.h).
#pragma once

#include <cstddef>

#include "core/json.h"

namespace veltrani::store {

inline constexpr std::size_t kMaxToolArgumentsDepth = core::kMaxJsonDepth - 5;

}  // namespace veltrani::store
