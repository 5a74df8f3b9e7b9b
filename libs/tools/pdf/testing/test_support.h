// Shared by the PDF tests: a private temporary folder and file helpers.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/testing/temp_dir.h"

namespace veltrani::tools::testing {

using core::testing::TempDir;

inline std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace veltrani::tools::testing
