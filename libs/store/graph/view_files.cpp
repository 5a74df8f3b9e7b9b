// The map view's own files: node positions and render settings. They are
// not records of the map's logs, but a newer build's map is left alone all
// the same.
#include "store/graph/format.h"
#include "store/graph/store.h"

namespace veltrani::store {

std::optional<PositionsDoc> GraphStore::load_positions() const { return positions::load(positions_path()); }

std::expected<void, StoreError> GraphStore::save_positions(const PositionsDoc& doc) const {
  std::lock_guard held(*mutex_);
  if (auto ok = format::check_readable(dir_); !ok) return ok;
  return positions::save(positions_path(), doc);
}

std::optional<RenderSettings> GraphStore::load_render_settings() const { return render::load(render_settings_path()); }

std::expected<RenderSettings, StoreError> GraphStore::save_render_settings(const core::Json& value) const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  return render::save(render_settings_path(), value);
}

}  // namespace veltrani::store
