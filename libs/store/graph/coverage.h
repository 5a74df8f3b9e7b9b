// Which prose of a study session the map already holds. Every assistant
// message that carries prose is one unit, fingerprinted by its id and its
// lines; a unit is covered while a coverage row of the same chat holds its
// fingerprint. An edited message is thus uncovered again, an unchanged one
// stays covered whatever else changes. Uncovered units are planned into
// batches under a token budget for extraction.
//
// Pure computations over records in memory: no file, no lock, no failure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/graph/model.h"
#include "store/session/message.h"
#include "store/session/record.h"

namespace veltrani::store {

struct ExtractableUnit {
  std::string message_id;
  std::vector<std::string> lines;  // without terminators; blank lines kept
  std::string fp;                  // 64 lower-case hex digits
  std::size_t tokens = 0;          // UTF-8 bytes of the lines / 4, rounded up

  friend bool operator==(const ExtractableUnit&, const ExtractableUnit&) = default;
};

namespace coverage {

struct Batch {
  std::vector<ExtractableUnit> units;  // in transcript order
  std::string fp;

  friend bool operator==(const Batch&, const Batch&) = default;
};

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// sha256_hex(head + "\n" + line1 + "\n" + line2 ...), no trailing line feed.
std::string fingerprint(std::string_view head, std::span<const std::string> lines);

// The prose lines of an assistant message that did not fail: its text
// blocks and the message of each "send_to_user" call whose result was not
// an error. Absent for other messages and when every line is blank.
std::optional<std::vector<std::string>> prose_lines(const SessionRecord& record, const StoredMessage& message);

std::vector<ExtractableUnit> extractable_units(const SessionRecord& record);
// The record's units that no row of its own chat covers, in order. The rows
// may be the whole coverage log.
std::vector<ExtractableUnit> uncovered_units(const SessionRecord& record, std::span<const CoverageRow> rows);
// The tokens of those units, counted until they reach `enough` (the count
// then stands at the first total at or past it): whether a run is due
// needs no more of a long transcript than that.
std::uint64_t uncovered_tokens(const SessionRecord& record, std::span<const CoverageRow> rows, std::uint64_t enough);

// Greedy and order-preserving: a batch closes before a unit that would
// pass the budget and as soon as it reaches it; a unit that alone reaches
// the budget is a batch of its own.
std::vector<Batch> plan_batches(std::vector<ExtractableUnit> units, std::size_t budget);
// The batch's fingerprint is sha256_hex of the units' fingerprints joined
// by line feeds.
Batch seal(std::vector<ExtractableUnit> units);
std::vector<CoverageRow> rows_for_batch(std::string_view chat_id, const Batch& batch, std::string_view folded_at);

}  // namespace coverage
}  // namespace veltrani::store
