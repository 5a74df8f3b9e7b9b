// The session record's "subject" value, read leniently: a value that does
// not name a catalogue discipline with a known source reads as no subject.
// The record keeps the subject in its written form ("discipline", "book",
// "level", "kind", "source"), so the typed subject of the discipline
// catalogue can read it back with its own reader.
#pragma once

#include <optional>

#include "core/json.h"

namespace veltrani::store::detail {

std::optional<core::Json> read_subject(const core::Json& v);

}  // namespace veltrani::store::detail
