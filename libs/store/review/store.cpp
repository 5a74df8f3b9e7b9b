#include "store/review/store.h"

#include "store/jsonio/jsonio.h"

namespace veltrani::store {

ReviewStore::ReviewStore(std::filesystem::path path, std::shared_ptr<const DayZone> zone)
    : path_(std::move(path)), zone_(zone ? std::move(zone) : std::make_shared<HostZone>()) {}

ReviewDoc ReviewStore::load() const {
  auto lock = guard();
  return read();
}

ReviewDoc ReviewStore::read() const {
  auto value = jsonio::read_json_lenient(path_);
  return value ? ReviewDoc::from_value(*value) : ReviewDoc{};
}

std::expected<bool, StoreError> ReviewStore::commit(const ReviewDoc& before, const ReviewDoc& next) const {
  std::error_code ec;
  if (next == before && std::filesystem::exists(path_, ec)) return false;
  if (auto ok = jsonio::write_json_atomic(path_, next.to_value()); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

}  // namespace veltrani::store
