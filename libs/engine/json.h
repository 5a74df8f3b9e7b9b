// The JSON document type the engine contract carries (tool arguments and
// schemas): the project's insertion-ordered document.
#pragma once

#include "core/json.h"

namespace veltrani::engine {
using Json = core::Json;
}
