// The export tests' outside programs (unzip, Python's zipfile, pdflatex,
// pdftotext): run through the shell in a private temporary folder. Outside
// CI a missing program skips the case; under CI=true it fails, so the
// check cannot quietly stop running.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/testing/temp_dir.h"

namespace veltrani::documents::zip::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

#define VELTRANI_REQUIRE_PEER(ok, what)                                   \
  do {                                                                    \
    if (!(ok)) {                                                          \
      if (::veltrani::documents::zip::testing::in_ci()) FAIL() << (what) << " (needed in CI)"; \
      GTEST_SKIP() << (what) << " (scripts/install-deps installs it)";   \
    }                                                                     \
  } while (0)

using core::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exit status of `command` run by the shell in `dir`, with what it
// printed on either stream.
inline std::pair<int, std::string> run_in(const std::filesystem::path& dir, const std::string& command) {
  const auto out = dir / ".command-output";
  const std::string line = "cd '" + dir.string() + "' && { " + command + " ; } > '" + out.string() + "' 2>&1";
  const int status = std::system(line.c_str());
  std::string text = read_file(out);
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(text)};
}

inline bool have(const std::string& program) {
  return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace veltrani::documents::zip::testing
