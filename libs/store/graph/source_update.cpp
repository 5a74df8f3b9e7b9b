/*
 * Edits one source entry in place while holding the graph's lock from the read to the write, so no
 * other writer's change falls in between.
 */
#include "store/graph/source_update.h"

#include "store/graph/format.h"

namespace veltrani::store {

std::expected<void, StoreError> update_source(const GraphStore& graph, const std::string& id,
                                              const std::function<void(SourceEntry&)>& change) {
  auto held = graph.lock();
  if (auto ok = format::guard_write(graph.dir()); !ok) return ok;
  auto current = graph.read_sources();
  if (!current) return std::unexpected(std::move(current.error()));
  SourcesDoc doc{std::move(*current)};
  auto [it, fresh] = doc.entries.try_emplace(id);
  if (fresh) it->second.id = id;
  change(it->second);
  // Set again in case `change` altered it: the entry's id must equal its key.
  it->second.id = id;
  return jsonio::write_json_atomic(graph.sources_path(), doc);
}

}  // namespace veltrani::store
