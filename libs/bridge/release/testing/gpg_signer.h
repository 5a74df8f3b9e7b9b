// Release-signing keys and detached signatures made by GnuPG itself, in a
// private GNUPGHOME, so that the manifest check is tested against what a
// real release pipeline produces rather than against our own encoder.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::bridge::release::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; its standard output, or nothing when it failed.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline bool gpg_present() { return run_command("gpg --version >/dev/null 2>&1").has_value(); }

struct GpgKey {
  std::string fingerprint;  // 40 upper-case hexadecimal digits
  std::string armored;
  std::string binary;
};

// One GNUPGHOME with keys made on demand; removed with the object.
class GpgHome {
 public:
  GpgHome() {
    std::string templ = (fs::temp_directory_path() / "release-gpg-XXXXXX").string();
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~GpgHome() {
    // The agent gpg started for this home goes with it.
    (void)run_command(prefix() + "gpgconf --kill gpg-agent >/dev/null 2>&1");
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const fs::path& path() const { return path_; }

  // A new signing-only RSA key of `bits` bits.
  std::optional<GpgKey> make_key(int bits, std::string_view name) {
    const std::string uid = std::string(name) + " <" + std::string(name) + "@release.test>";
    if (!run_command(prefix() + "gpg --batch --quiet --pinentry-mode loopback --passphrase '' " +
                     (bits < 2048 || bits > 4096 ? "--expert --enable-large-rsa " : "") + "--quick-gen-key '" + uid +
                     "' rsa" + std::to_string(bits) + " sign never 2>/dev/null")) {
      return std::nullopt;
    }
    auto listing = run_command(prefix() + "gpg --batch --with-colons --list-keys '" + uid + "' 2>/dev/null");
    if (!listing) return std::nullopt;
    GpgKey key;
    const auto at = listing->find("\nfpr:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view line(*listing);
    line = line.substr(at + 1);
    line = line.substr(0, line.find('\n'));
    // fpr:::::::::FINGERPRINT:
    std::size_t colons = 0, start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ':' && ++colons == 9) start = i + 1;
    }
    key.fingerprint = std::string(line.substr(start, line.find(':', start) - start));
    auto armored = run_command(prefix() + "gpg --batch --armor --export " + key.fingerprint + " 2>/dev/null");
    auto binary = run_command(prefix() + "gpg --batch --export " + key.fingerprint + " 2>/dev/null");
    if (!armored || !binary) return std::nullopt;
    key.armored = std::move(*armored);
    key.binary = std::move(*binary);
    return key;
  }

  // A detached signature of `message` by `key`; `extra` adds gpg options
  // ("--armor", "--textmode", "--digest-algo SHA512").
  std::optional<std::string> sign(const GpgKey& key, std::string_view message, const std::string& extra = "--armor") {
    const fs::path in = path_ / "message", out = path_ / "message.sig";
    spill(in, message);
    std::error_code ignored;
    fs::remove(out, ignored);
    if (!run_command(prefix() + "gpg --batch --yes --quiet --pinentry-mode loopback --passphrase '' --local-user " +
                     key.fingerprint + " " + extra + " --output '" + out.string() + "' --detach-sign '" + in.string() +
                     "' 2>/dev/null")) {
      return std::nullopt;
    }
    return slurp(out);
  }

 private:
  std::string prefix() const { return "GNUPGHOME='" + path_.string() + "' "; }
  fs::path path_;
};

}  // namespace veltrani::bridge::release::testing
