// The data folder's named files and folders. Accessors only join names onto
// the root: no system calls, no creation, no existence tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::core {

class DataDir {
 public:
  explicit DataDir(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path settings_file() const { return root_ / "settings.json"; }
  std::filesystem::path auth_file() const { return root_ / "auth.json"; }
  std::filesystem::path chatgpt_credentials_file() const { return root_ / "chatgpt-credentials.json"; }
  std::filesystem::path review_file() const { return root_ / "review.json"; }
  std::filesystem::path openstax_books_file() const { return root_ / "openstax-books.json"; }
  std::filesystem::path chats_dir() const { return root_ / "chats"; }
  std::filesystem::path graph_dir() const { return root_ / "graph"; }
  std::filesystem::path attachments_dir() const { return root_ / "attachments"; }
  std::filesystem::path cram_dir() const { return root_ / "cram"; }
  std::filesystem::path jobs_dir() const { return root_ / "jobs"; }
  std::filesystem::path logs_dir() const { return root_ / "logs"; }
  std::filesystem::path claude_config_dir() const { return root_ / "claude-config"; }

  // "cli" joined with a relative name. The name comes from downloaded
  // release data, so an empty name, an absolute path or any ".." component
  // is refused (the error says which) rather than let it leave the folder.
  std::expected<std::filesystem::path, std::string> cli_dir(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

namespace datadir {

// True exactly for non-empty ASCII [A-Za-z0-9_-]+: safe to join into a path.
bool is_safe_file_id(std::string_view id);

// The default root on Linux: $XDG_DATA_HOME/veltrani when that variable holds
// an absolute path, else $HOME/.local/share/veltrani; none without either.
// The caller creates it owner-only (fsio::create_private_dir).
std::optional<std::filesystem::path> default_root();
// The same rule over given values (tests; empty means unset).
std::optional<std::filesystem::path> default_root_from(std::string_view xdg_data_home,
                                                       std::string_view home);

}  // namespace datadir
}  // namespace veltrani::core
