// The name rules of the attachment store: every name it writes to disk is
// cleaned by sanitize_name, every relative path it joins under a folder
// passes safe_relative (or upload_relative for an uploaded folder member),
// and folder listings are ordered by full Unicode lower-casing.
// Pure functions: nothing here touches the disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::store::attachstore {

// A file or folder name safe to create: the text after the last "/" or "\",
// control characters and <>:"/\|?* replaced by "_", White_Space trimmed,
// final dots removed, "file" when nothing is left; then at most 150 scalar
// values and 240 bytes of UTF-8, cut at a scalar boundary and keeping an
// extension of up to 10 characters. Invalid UTF-8 is replaced first.
std::string sanitize_name(std::string_view name);

// A relative path that may be joined under a folder: none for an empty
// text, a backslash, a NUL, a root, a leading "." or any ".." component, or
// when no component remains; inner "." components and repeated "/" vanish.
std::optional<std::filesystem::path> safe_relative(std::string_view text);

// The longest member path an upload may name, given or cleaned: the
// system's path limit. Deeper trees than that cannot be stored anyway, and
// a part head may otherwise name thousands of nested folders.
inline constexpr std::size_t kMaxMemberPathBytes = 4096;

// An uploaded folder member's path ("folder/sub/file"), each component
// cleaned by sanitize_name; none when it is absolute, holds ":", an empty,
// "." or ".." piece, a backslash or a NUL, names no folder, or is longer
// than kMaxMemberPathBytes as given or once its components are cleaned.
std::optional<std::vector<std::string>> upload_relative(std::string_view path);

// The key listings sort by: the name (invalid UTF-8 replaced) lower-cased
// with the full Unicode mapping, compared as UTF-8 bytes.
std::string lower_key(std::string_view name);

// ".git", "node_modules", ".DS_Store" and the other well-known clutter
// names, compared exactly.
bool is_junk_name(std::string_view name);

// The declared content type of an upload as it may be stored: trimmed,
// lower-cased, parameters dropped, kept only as a "type/subtype" pair of
// tokens; none otherwise.
std::optional<std::string> normalize_content_type(std::string_view declared);

}  // namespace veltrani::store::attachstore
