// The knowledge map's stored records and their JSON forms.
//
// Lines of "nodes.jsonl" (`NodeLine`), "chains.jsonl" (`ChainLine`),
// "sessions.jsonl" (`CheckpointRow`) and "coverage.jsonl" (`CoverageRow`);
// "sources.json" is in sources.h. Each record keeps the keys it does not
// know in `extra`, in file order, and writes them back after its own keys,
// which come in a fixed order. A `ProvenancePoint`
// keeps nothing it does not know.
//
// Reading is strict per key: a required key that is missing, a known key
// given twice, or a known key of the wrong type makes the whole record
// unreadable, with the usual texts ("missing field `id`", "duplicate field
// `id`", "invalid type: ..."). A few values are tolerated instead of
// refused (a discipline outside the catalogue, a topic or attribution that
// is not a string): they read as nothing and vanish on the next write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::store {

// How a chain's premises bear on its conclusion; declaration order matters
// to nobody but is fixed. Entails is the default and is never written.
enum class Relation : std::uint8_t { Entails, Supports, Contradicts, RespondsTo };
inline constexpr std::size_t kRelationCount = 4;

// "entails", "supports", "contradicts", "respondsTo".
std::string_view relation_word(Relation relation);

// One message of one study session (or a notes source id and "").
struct ProvenancePoint {
  std::string chat_id;
  std::string message_id;  // "" when unknown

  static std::expected<ProvenancePoint, std::string> from_json(const core::Json& value);

  friend bool operator==(const ProvenancePoint&, const ProvenancePoint&) = default;
};

struct NodeLine {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> aliases;
  std::optional<std::string> created_at;
  std::vector<ProvenancePoint> provenance;
  std::optional<std::string> discipline;  // a catalogue id, trimmed
  core::Json extra = core::Json::object();

  static std::expected<NodeLine, std::string> from_json(const core::Json& value);

  friend bool operator==(const NodeLine&, const NodeLine&) = default;
};

struct ChainLine {
  std::string id;
  std::vector<std::string> premises;  // node ids, in argument order
  std::string conclusion;
  std::vector<ProvenancePoint> provenance;
  std::optional<std::string> created_at;
  std::optional<std::string> topic;        // trimmed, never empty
  Relation relation = Relation::Entails;
  std::optional<std::string> attribution;  // cleaned, never empty
  core::Json extra = core::Json::object();

  static std::expected<ChainLine, std::string> from_json(const core::Json& value);

  friend bool operator==(const ChainLine&, const ChainLine&) = default;
};

// The material of `chat_id` was folded into the map at `folded_at`.
struct CheckpointRow {
  std::string chat_id;
  std::string folded_at;
  core::Json extra = core::Json::object();

  static std::expected<CheckpointRow, std::string> from_json(const core::Json& value);

  friend bool operator==(const CheckpointRow&, const CheckpointRow&) = default;
};

// One covered unit of a session's prose.
struct CoverageRow {
  std::string chat_id;
  std::string fp;  // 64 lower-case hex digits
  std::uint64_t tokens = 0;
  std::string folded_at;
  core::Json extra = core::Json::object();

  static std::expected<CoverageRow, std::string> from_json(const core::Json& value);

  friend bool operator==(const CoverageRow&, const CoverageRow&) = default;
};

// Written with the known keys in table order, then `extra` in its order;
// these cannot fail.
core::Json to_json(const ProvenancePoint& point);
core::Json to_json(const NodeLine& line);
core::Json to_json(const ChainLine& line);
core::Json to_json(const CheckpointRow& row);
core::Json to_json(const CoverageRow& row);

namespace model {

// Trimmed of White_Space, cut to 80 scalar values, trimmed at the end again;
// nothing when that leaves nothing. Stored attributions are always clean.
std::optional<std::string> clean_attribution(std::string_view text);

// A chain's "relation" value: null gives entails, the four words give their
// relation (exact, case-sensitive); anything else is the error text.
std::expected<Relation, std::string> lenient_relation(const core::Json& value);

}  // namespace model
}  // namespace veltrani::store
