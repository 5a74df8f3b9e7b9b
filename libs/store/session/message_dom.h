// Transcript items read straight from the parse of a session file (internal
// to the session records), without building their JSON documents first.
// Include only in .cpp files (simdjson).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>

#include "store/session/message.h"

namespace veltrani::store::detail {

// The item `e`, nested `depth` levels below its document's root, exactly as
// StoredMessage::from_json reads the JSON value parse_json gives for it.
// None when the item reaches deeper than parse_json accepts.
std::optional<StoredMessage> message_from_dom(simdjson::dom::element e, std::size_t depth);

}  // namespace veltrani::store::detail
