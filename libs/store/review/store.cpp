#include "store/review/store.h"

#include "core/fsio.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {

ReviewStore::ReviewStore(std::filesystem::path path, std::shared_ptr<const DayZone> zone)
    : path_(std::move(path)), zone_(zone ? std::move(zone) : std::make_shared<HostZone>()) {}

ReviewDoc ReviewStore::load() const {
  auto lock = guard();
  return read();
}

ReviewDoc ReviewStore::read() const {
  // The lenient reading of jsonio::read_json_lenient (an unreadable file is
  // empty without a word, a damaged one is logged), with the records read
  // straight from the parse: the file can hold a million values.
  auto bytes = core::fsio::read_file(path_);
  if (!bytes) return ReviewDoc{};
  auto doc = ReviewDoc::parse(*bytes, bytes->capacity() - bytes->size());
  if (!doc) {
    jsonio::detail::warn_lenient(path_, doc.error().message());
    return ReviewDoc{};
  }
  return std::move(*doc);
}

std::expected<bool, StoreError> ReviewStore::commit(const ReviewDoc& before, const ReviewDoc& next) const {
  std::error_code ec;
  if (next == before && std::filesystem::exists(path_, ec)) return false;
  auto ok = jsonio::write_json_atomic_with(path_, [&](core::JsonWriter& w) { write_json(w, next); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return true;
}

}  // namespace veltrani::store
