/*
 * Stores each sheet as a JSON file and goes back to the disk on every call. The public operations
 * take the lock and then call the unlocked ones, because one thread cannot lock the mutex twice.
 * Saving writes first, then lists the folder and prunes the tail of that list.
 */
#include "store/cram/store.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {
namespace {

constexpr std::string_view kTarget = "veltrani_store::cram";

std::filesystem::path file_of(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".json");
}

}  // namespace

std::optional<CramSheet> CramStore::get(std::string_view id) const {
  auto lock = guard();
  return get_unlocked(id);
}

std::optional<CramSheet> CramStore::get_unlocked(std::string_view id) const {
  // Checked before the path is built, so an id such as "../x" never reaches the file system.
  if (!core::datadir::is_safe_file_id(id)) return std::nullopt;
  auto sheet = jsonio::read_json_lenient<CramSheet>(file_of(dir_, id));
  if (!sheet || sheet->id != id) return std::nullopt;
  return sheet;
}

std::expected<void, StoreError> CramStore::put_unlocked(const CramSheet& sheet) const {
  if (!core::datadir::is_safe_file_id(sheet.id)) {
    return std::unexpected(StoreError::corrupt(dir_, "unsafe cram sheet id " + core::utf8::debug_quoted(sheet.id)));
  }
  return jsonio::write_json_atomic(file_of(dir_, sheet.id), sheet);
}

std::vector<CramSheet> CramStore::list() const {
  auto lock = guard();
  return list_unlocked();
}

std::vector<CramSheet> CramStore::list_unlocked() const {
  std::vector<CramSheet> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  // A folder that does not exist yet gives an empty list, not an error.
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    if (!core::utf8::is_valid(stem)) continue;
    auto sheet = jsonio::read_json_lenient<CramSheet>(path);
    if (!sheet || sheet->id != stem) continue;
    out.push_back(std::move(*sheet));
  }
  std::ranges::stable_sort(out, [](const CramSheet& a, const CramSheet& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  return out;
}

std::expected<void, StoreError> CramStore::save(const CramSheet& sheet) const {
  auto lock = guard();
  // A failed write returns before the pruning, so it costs no older sheet.
  if (auto written = put_unlocked(sheet); !written) return written;
  auto sheets = list_unlocked();
  // The list is newest first, so with 21 sheets only index 20 is removed.
  for (std::size_t i = kKept; i < sheets.size(); ++i) {
    const std::string& id = sheets[i].id;
    // Listing accepts names that the id check refuses; such sheets count towards the kept ones but
    // are not deleted.
    if (!core::datadir::is_safe_file_id(id)) continue;
    std::error_code ec;
    std::filesystem::remove(file_of(dir_, id), ec);
    if (ec) {
      logging::info(kTarget, "old cram sheet not pruned",
                    {{"sheet", id}, {"error", core::IoError::from_errno(ec.value()).message()}});
    }
  }
  return {};
}

std::expected<bool, StoreError> CramStore::remove(std::string_view id) const {
  auto lock = guard();
  if (!get_unlocked(id)) return false;
  const auto path = file_of(dir_, id);
  if (::unlink(path.c_str()) == 0) return true;
  const auto error = core::IoError::last();
  // The file vanished after it was read above, which is answered like an absent sheet.
  if (error.is_not_found()) return false;
  return std::unexpected(StoreError::io(path, error));
}

}  // namespace veltrani::store
