// The fast road for the two large logs (internal to this module). Reads a
// ledger exactly as jsonio::read_jsonl does (split at line feeds, one
// carriage return dropped, blank lines passed over, a line that does not
// read counted as skipped), but builds node and chain lines straight from
// the parser's own document instead of a JSON tree per line. Any line the
// fast builder is not sure of (an unusual number, a repeated key, a wrong
// type, deep nesting) goes the ordinary way, so both roads give the same
// records and the same count.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "store/errors/store_error.h"
#include "store/graph/model.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store::line_reader {

std::expected<jsonio::LedgerRead<NodeLine>, StoreError> read_node_lines(const std::filesystem::path& path);
std::expected<jsonio::LedgerRead<ChainLine>, StoreError> read_chain_lines(const std::filesystem::path& path);

// The same lines handed to `sink` one by one as they are read, so that a
// fold needs no list of them; gives the skipped count.
std::expected<std::uint64_t, StoreError> for_each_node_line(const std::filesystem::path& path,
                                                            const std::function<void(NodeLine&&)>& sink);
std::expected<std::uint64_t, StoreError> for_each_chain_line(const std::filesystem::path& path,
                                                             const std::function<void(ChainLine&&)>& sink);

}  // namespace veltrani::store::line_reader
