// The JSON document type the engine contract carries (tool arguments and
// schemas): the project's insertion-ordered document.
#pragma once

#include <nlohmann/json.hpp>

namespace veltrani::engine {
using Json = nlohmann::ordered_json;
}
