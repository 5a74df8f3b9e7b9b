#include "fuzz_support.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace veltrani::fuzz {

namespace {

// In memory where the system has it: the file is rewritten for every input,
// and a busy disk would slow the replay and stall a write past the fuzzer's
// hang limit.
std::filesystem::path scratch_root() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace

ScratchFile::ScratchFile(std::string_view name) {
  std::string tmpl = (scratch_root() / "veltrani-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot make a scratch folder");
  dir_ = tmpl;
  path_ = dir_ / name;
}

ScratchFile::~ScratchFile() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const std::filesystem::path& ScratchFile::write(std::string_view bytes) {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write the scratch file");
  return path_;
}

}  // namespace veltrani::fuzz
