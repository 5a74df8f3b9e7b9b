// Repair of the usual shapes in which models send tool arguments wrongly:
// the whole object as JSON text, a list or object member as JSON text, a
// text member wrapped in one extra pair of quotation marks. Only top-level
// members named in the schema's "properties" are touched. Pure; never fails.
#pragma once

#include <string_view>

#include "core/json.h"

namespace veltrani::tools::heal {

// Whether the node's "type" (a string, or an array of strings) admits `type`.
bool expects_type(const core::Json& node, std::string_view type);

core::Json heal_arguments(core::Json args, const core::Json& schema);

}  // namespace veltrani::tools::heal
