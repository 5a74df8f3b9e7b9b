// A session file's text read into its record (store.h's load).
//
// The record is built straight from the parse: a JSON document is built
// only for the members the record keeps as JSON (extra keys, tool
// arguments, usage, details, raw items and blocks, the side fields). The
// result equals reading the whole document with parse_json and
// SessionRecord::from_json for every text, errors included: whatever the
// direct reading is not sure of (a repeated key, a value of an unexpected
// type, an error, an unusual number) it leaves to that reading, an item to
// StoredMessage::from_json and the whole text to SessionRecord::from_json.
// A long transcript in the store's own layout is parsed and read in runs on
// a few threads (transcript_cut.h); the result is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store::session_file {

// A numeric top-level "version" above what this build reads.
struct TooNew {
  std::uint32_t version;  // as found, held to 32 bits (a fraction counts as the next whole version)
  std::string text;       // as written, for the log
};

using Read = std::variant<SessionRecord, TooNew>;

// `text` is followed in memory by `readable_after` readable bytes (as for
// core::parse_json). The version decides before the record is read: the
// first numeric "version" above `supported` gives TooNew, whatever else
// the document holds. The error is the parser's message or the record's.
std::expected<Read, std::string> read(std::string_view text, std::size_t readable_after, std::uint32_t supported);

// The version check over one top-level "version" value.
std::optional<TooNew> newer_version(const core::Json& value, std::uint32_t supported);

namespace detail {

// The reading through the whole document.
std::expected<Read, std::string> read_via_document(std::string_view text, std::size_t readable_after,
                                                   std::uint32_t supported);
// The direct reading alone: none where it leaves the text to the other.
std::optional<Read> read_direct(std::string_view text, std::size_t readable_after, std::uint32_t supported);
// The direct reading with the transcript cut into at most `runs` runs read
// at once (read_direct does so for long texts): none where the cut is not
// found or not proven, or where read_direct leaves the text to the other.
std::optional<Read> read_in_runs(std::string_view text, std::uint32_t supported, std::size_t runs);

}  // namespace detail
}  // namespace veltrani::store::session_file
