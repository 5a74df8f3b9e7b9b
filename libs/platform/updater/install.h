// Putting a verified package in place: a gzip-compressed tar of the whole
// installation tree, unpacked into a staging folder beside the
// installation and swapped in by rename, so that the installation is at
// every moment either wholly the old tree or wholly the new one.
//
// Only a tree made by a package is replaced: both the installation and the
// package hold the marker file kInstallMarker at their top, so a shared
// prefix (/usr/local, ~/.local) is never swapped away.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/updater/error.h"

namespace veltrani::updater {

inline constexpr std::string_view kInstallMarker = ".veltrani-install";

struct UnpackLimits {
  std::uint64_t max_total = std::uint64_t{1} << 30;  // bytes of all members together
  std::uint64_t max_entries = 100'000;
};

// Unpacks `package` beneath the folder `dirfd`. Refused, with an error of
// the install kind: member paths that are absolute or hold "..", devices,
// fifos, sockets and hard links, symbolic links whose target is absolute or
// leads out of the tree, a member named twice, sizes past the limits, and
// anything that is not a gzip-compressed tar. Modes keep only the
// permission bits 0755 (no set-user-id, set-group-id or sticky bits, no
// write for others). Nothing is run. What was unpacked before a refusal
// stays for the caller to remove.
std::expected<void, UpdaterError> unpack_tar_gz(std::string_view package, int dirfd, UnpackLimits limits = {});

// Replaces the installation folder `root` with the tree in `package`, which
// must hold the program at `program` (relative) and the marker. On any
// failure nothing at `root` has changed. Answers the installed program's
// path. The old tree is left beside `root` for `remove_old_trees`.
std::expected<std::filesystem::path, UpdaterError> install_tree(std::string_view package,
                                                                const std::filesystem::path& root,
                                                                const std::filesystem::path& program,
                                                                UnpackLimits limits = {});

// Removes the trees that earlier installs left beside `root` (the replaced
// ones and unfinished staging folders). Errors are ignored: the next start
// tries again.
void remove_old_trees(const std::filesystem::path& root);

}  // namespace veltrani::updater
