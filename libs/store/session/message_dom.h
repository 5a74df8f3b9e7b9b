// Transcript items read straight from the parse of a session file (internal
// to the session records), without building their JSON documents first.
// Include only in .cpp files (simdjson).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <vector>

#include "store/session/message.h"

namespace veltrani::store::detail {

// Appends the item `e`, nested `depth` levels below its document's root, to
// `out` exactly as StoredMessage::from_json reads the JSON value parse_json
// gives for it. False when the item reaches deeper than parse_json accepts
// (`out` may then hold it or not).
bool message_from_dom(simdjson::dom::element e, std::size_t depth, std::vector<StoredMessage>& out);

}  // namespace veltrani::store::detail
