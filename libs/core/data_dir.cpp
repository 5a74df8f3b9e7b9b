/*
 * Checks names before they become paths and works out the default data root from the environment.
 */
#include "core/data_dir.h"

#include <cstdlib>

namespace veltrani::core {

std::expected<std::filesystem::path, std::string> DataDir::cli_dir(std::string_view name) const {
  if (name.empty()) return std::unexpected(std::string("empty name"));
  std::filesystem::path rel(name);
  // Must come before the join below: `/` with an absolute right side drops `root_` altogether.
  if (rel.is_absolute() || rel.has_root_path()) return std::unexpected(std::string("absolute path"));
  // Compares whole components, so "a..b" passes, while "a/../b" is refused although it would stay
  // inside.
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected(std::string("\"..\" component"));
  }
  return root_ / "cli" / rel;
}

namespace datadir {

// With neither '.' nor '/' allowed, an id can be neither ".." nor more than one path component.
bool is_safe_file_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::filesystem::path> default_root_from(std::string_view xdg_data_home, std::string_view home) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory
  // convention says.
  if (!xdg_data_home.empty() && xdg_data_home.front() == '/') {
    return std::filesystem::path(xdg_data_home) / "veltrani";
  }
  if (!home.empty()) return std::filesystem::path(home) / ".local" / "share" / "veltrani";
  return std::nullopt;
}

std::optional<std::filesystem::path> default_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return default_root_from(xdg ? xdg : "", home ? home : "");
}

}  // namespace datadir
}  // namespace veltrani::core
