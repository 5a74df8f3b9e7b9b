// Helpers shared by this module's tests: a scratch data folder and whole
// file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace veltrani::store::testing {

// A path that cannot be opened reads as an empty string, just like an empty file, so a test that
// cares about the difference has to check existence itself.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // An output stream creates the file but not its folders, so they have to exist before the open.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string testdata(const std::string& name) { return read_file(std::filesystem::path(VELTRANI_TESTDATA_DIR) / name); }

// Every file of a folder with its bytes, to prove that nothing changed.
inline std::map<std::string, std::string> snapshot_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  // A folder that does not exist gives an empty map, so a snapshot can be taken before the folder
  // is made.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out[entry.path().filename()] = read_file(entry.path());
  return out;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws in the name keep tests that run at the same time out of one another's
    // folders.
    root_ = std::filesystem::temp_directory_path() / ("veltrani-graph-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path graph() const { return root_ / "graph"; }

 private:
  std::filesystem::path root_;
};

}  // namespace veltrani::store::testing
