/*
 * Decides whether a graph folder may be read or written, from the version in its stamp.
 * `guard_write` builds on `check_readable`, which builds on `read_family_version`, so a write
 * meets every refusal that a read does before it touches the folder. Parsing reports plain text,
 * and the caller that knows the path turns it into a `StoreError`.
 */
#include "store/graph/format.h"

#include <array>
#include <limits>
#include <string>
#include <system_error>

#include "core/fsio.h"
#include "core/json.h"
#include "store/graph/record_json.h"

namespace veltrani::store::format {
namespace {

std::expected<std::uint32_t, std::string> stamp_version(const core::Json& doc) {
  static constexpr std::array<std::string_view, 1> kKeys = {"version"};
  std::uint32_t version = 0;
  auto seen = record_json::read_members(doc, "struct FormatStamp", kKeys, nullptr,
                                        [&](std::size_t, const core::Json& v) -> std::expected<void, std::string> {
                                          auto n = core::json::as_u64(v);
                                          if (!n) return std::unexpected(std::move(n.error()));
                                          // Must come before the cast: 4294967296 would otherwise
                                          // wrap to 0 and pass as an accepted version.
                                          if (*n > std::numeric_limits<std::uint32_t>::max())
                                            return std::unexpected("invalid value: integer `" + std::to_string(*n) +
                                                                   "`, expected u32");
                                          version = static_cast<std::uint32_t>(*n);
                                          return {};
                                        });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // The 0 is the index of "version" in `kKeys`. Without this check an object lacking the key would
  // return the initial 0, which is an accepted version.
  if (auto ok = record_json::require(*seen, kKeys, {0}); !ok) return std::unexpected(std::move(ok.error()));
  return version;
}

}  // namespace

std::expected<std::uint32_t, StoreError> read_family_version(const std::filesystem::path& graph_dir) {
  const auto path = graph_dir / kStampFile;
  auto bytes = core::fsio::read_file(path);
  if (!bytes) {
    // Only a missing file counts as unstamped. Any other failure is passed on, since it says
    // nothing about the version.
    if (bytes.error().is_not_found()) return kSupportedVersion;
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto doc = core::parse_json(*bytes);
  if (!doc) return std::unexpected(StoreError::corrupt(path, doc.error().message()));
  auto version = stamp_version(*doc);
  if (!version) return std::unexpected(StoreError::corrupt(path, std::move(version.error())));
  return *version;
}

std::expected<void, StoreError> check_readable(const std::filesystem::path& graph_dir) {
  auto version = read_family_version(graph_dir);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > kSupportedVersion) return std::unexpected(StoreError::format_too_new(*version, kSupportedVersion));
  return {};
}

std::expected<void, StoreError> guard_write(const std::filesystem::path& graph_dir) {
  if (auto ok = check_readable(graph_dir); !ok) return ok;
  const auto path = graph_dir / kStampFile;
  std::error_code ec;
  // Looks at the path itself without following a link, so even a link with no target counts as
  // present and is left alone. The error code keeps the query from throwing.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  if (auto ok = core::fsio::atomic_write(path, kStampBytes); !ok) return std::unexpected(StoreError::io(path, ok.error()));
  return {};
}

}  // namespace veltrani::store::format
