// The map's format guard. Every record file of the graph folder belongs to
// one family whose version is stamped in "format.json". Readers refuse a
// family newer than this build understands; writers refuse it as well and
// stamp a folder that has no stamp yet. An older build therefore never
// reads, appends to or rewrites a map that a newer build has stamped.
//
// No lock and no cache: the stamp is read anew by every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "store/errors/store_error.h"

namespace veltrani::store::format {

// The highest family version this build reads and writes; 0 is read too.
inline constexpr std::uint32_t kSupportedVersion = 1;
inline constexpr std::string_view kStampFile = "format.json";
// The stamp as this build writes it: exactly these 19 bytes.
inline constexpr std::string_view kStampBytes = "{\n  \"version\": 1\n}\n";

// The version of the map in `graph_dir`: 1 when there is no stamp; Io when
// the stamp cannot be read; Corrupt when it does not hold an object with an
// unsigned 32-bit "version" (other keys are ignored).
std::expected<std::uint32_t, StoreError> read_family_version(const std::filesystem::path& graph_dir);

// What every read of a record file checks first: the version, refused with
// FormatTooNew {found, 1} when it is 2 or more.
std::expected<void, StoreError> check_readable(const std::filesystem::path& graph_dir);

// What every write checks first: the same refusal; then, when nothing is
// at the stamp's path, writes the stamp (creating the folder). An existing
// stamp is never rewritten, not even one of version 0.
std::expected<void, StoreError> guard_write(const std::filesystem::path& graph_dir);

}  // namespace veltrani::store::format
