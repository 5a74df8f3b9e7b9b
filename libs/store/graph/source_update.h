// A read-modify-write of one entry of the map's "sources.json", all under
// the folder's write lock, so that concurrent writers (several notes
// imports at once) never lose each other's changes to a stale copy.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "store/graph/sources.h"
#include "store/graph/store.h"

namespace veltrani::store {

// Reads the entry under `id` (a new one holding only the id when there is
// none), lets `change` edit it and writes the table back. A table that
// cannot be read is an error and stays as it is: it is never rebuilt from
// nothing.
std::expected<void, StoreError> update_source(const GraphStore& graph, const std::string& id,
                                              const std::function<void(SourceEntry&)>& change);

}  // namespace veltrani::store
