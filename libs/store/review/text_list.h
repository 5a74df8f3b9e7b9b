// The one way review records read a list of texts from outside input (exam
// scopes, the targets of a practice problem): only an array counts; only
// its texts, each trimmed of white space; empty ones skipped; order and
// repeats kept.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace veltrani::store::detail {

// `member` may be null (absent).
std::vector<std::string> text_list(const core::Json* member);

}  // namespace veltrani::store::detail
