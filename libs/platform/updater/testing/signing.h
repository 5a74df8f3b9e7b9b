// Test support: minisign key pairs and signatures made by the minisign
// program, and packages made by GNU tar, in a temporary folder. Nothing
// here is committed as a fixture.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrani::updater::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Runs a shell command line made of our own fixed texts and temporary
// paths; fails the test when it fails.
inline void run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0) << command;
}

// True when the tools these tests drive are here.
inline bool tools_present() {
  return std::system("command -v minisign >/dev/null 2>&1 && command -v tar >/dev/null 2>&1") == 0;
}

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltrani-updater-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A minisign key pair without a password.
struct TestKey {
  std::filesystem::path secret;
  std::string pubkey_setting;  // base64 of the public-key file, as configured
};

inline TestKey make_key(const std::filesystem::path& folder, const std::string& name) {
  TestKey key;
  key.secret = folder / (name + ".key");
  auto pub = folder / (name + ".pub");
  run("minisign -G -f -W -p " + pub.string() + " -s " + key.secret.string());
  key.pubkey_setting = base64(read_file(pub));
  return key;
}

// The feed's form of a signature of `data`: base64 of the signature file.
inline std::string sign(const TestKey& key, const std::filesystem::path& folder, std::string_view data,
                        const std::string& trusted_comment, bool legacy = false) {
  static int counter = 0;
  auto file = folder / ("signed-" + std::to_string(++counter));
  write_file(file, data);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.secret.string() + " -m " + file.string() +
      " -x " + file.string() + ".minisig -t '" + trusted_comment + "'");
  return base64(read_file(file.string() + ".minisig"));
}

// A package: the files (path → contents, mode) of a tree, packed by tar
// with the marker the installer looks for.
struct PackageFile {
  std::string contents;
  unsigned mode = 0644;
};
inline std::string make_package(const std::filesystem::path& folder, const std::map<std::string, PackageFile>& files,
                                bool with_marker = true) {
  static int counter = 0;
  auto tree = folder / ("tree-" + std::to_string(++counter));
  std::filesystem::create_directories(tree);
  if (with_marker) write_file(tree / ".veltrani-install", "");
  for (const auto& [path, file] : files) write_file(tree / path, file.contents, file.mode);
  auto out = folder / ("package-" + std::to_string(counter) + ".tar.gz");
  run("tar -czf " + out.string() + " -C " + tree.string() + " .");
  return read_file(out);
}

}  // namespace veltrani::updater::testing
