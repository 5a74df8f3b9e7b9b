// A scratch folder tree for the file tools' tests (test-only header).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/testing/temp_dir.h"

namespace veltrani::tools::testing {

class TempTree {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view rel) const { return root() / rel; }

  // Missing parent folders are made first, since opening the stream would not create them. Writing
  // the same path again truncates it, so the last call decides the bytes.
  void file(std::string_view rel, std::string_view bytes) const {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void dir(std::string_view rel) const { std::filesystem::create_directories(root() / rel); }
  // The target is stored as given: a relative one would be read from the link's own folder, so
  // tests pass full paths.
  void link(std::string_view rel, const std::filesystem::path& target) const {
    auto p = root() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  core::testing::TempDir dir_;
};

}  // namespace veltrani::tools::testing
