// The fast road for the two large logs (internal to this module). Reads a
// ledger exactly as jsonio::read_jsonl does (split at line feeds, one
// carriage return dropped, blank lines passed over, a line that does not
// read counted as skipped), but builds node and chain lines straight from
// the parser's own document instead of a JSON tree per line. Any line the
// fast builder is not sure of (an unusual number, a repeated key, a wrong
// type, deep nesting) goes the ordinary way, so both roads give the same
// records and the same count.
//
// The views the merged reads fold from go faster still: a line of only the
// known keys, texts without escapes, lists and null is read in place
// (plain_cursor.h) without a parser's document; any other line takes the
// parser's road.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "store/errors/store_error.h"
#include "store/graph/model.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store::line_reader {

std::expected<jsonio::LedgerRead<NodeLine>, StoreError> read_node_lines(const std::filesystem::path& path);
std::expected<jsonio::LedgerRead<ChainLine>, StoreError> read_chain_lines(const std::filesystem::path& path);

// A node line seen through the reader's own text, for folds that keep only
// part of most lines. Valid during the call it is handed to.
struct NodeLineView {
  std::string_view id;
  std::string_view name;
  std::string_view statement;
  std::vector<std::string_view> aliases;
  std::optional<std::string_view> created_at;
  std::vector<std::pair<std::string_view, std::string_view>> provenance;  // chat id, message id
  std::optional<std::string_view> discipline;
};

// The node lines that read_node_lines would give, as views; gives the
// skipped count.
std::expected<std::uint64_t, StoreError> for_each_node_view(const std::filesystem::path& path,
                                                            const std::function<void(const NodeLineView&)>& sink);

// A chain line the same way.
struct ChainLineView {
  std::string_view id;
  std::vector<std::string_view> premises;
  std::string_view conclusion;
  std::vector<std::pair<std::string_view, std::string_view>> provenance;  // chat id, message id
  std::optional<std::string_view> created_at;
  std::optional<std::string_view> topic;   // trimmed, never empty
  Relation relation = Relation::Entails;
  std::optional<std::string> attribution;  // cleaned, never empty
};

// The chain lines that read_chain_lines would give, as views; gives the
// skipped count.
std::expected<std::uint64_t, StoreError> for_each_chain_view(const std::filesystem::path& path,
                                                             const std::function<void(const ChainLineView&)>& sink);

// The node lines among `lines` (whole lines of a log, followed in memory by
// at least simdjson's padding, as LogText keeps them) as views, each valid
// while `lines` and `kept` live: a line read the ordinary way keeps its
// record in `kept`. Gives the skipped count. Many parts of one log may be
// read at once, each with its own `kept`.
std::uint64_t each_node_view(std::string_view lines, std::deque<NodeLine>& kept,
                             const std::function<void(const NodeLineView&)>& sink);
std::uint64_t each_chain_view(std::string_view lines, std::deque<ChainLine>& kept,
                              const std::function<void(const ChainLineView&)>& sink);

// The record a view shows: its known fields copied, no extra keys.
NodeLine to_line(const NodeLineView& view);
ChainLine to_line(const ChainLineView& view);

}  // namespace veltrani::store::line_reader
