// A loopback release server for the Claude Code installer, and the stand-in
// program it serves: a shell script whose version, sign-in and login
// behaviour the test chooses, and whose SHA-256 the test pins. The manifest
// is signed by GnuPG with a key made for the test.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/claude_connection.h"
#include "bridge/release/testing/gpg_signer.h"
#include "fakes/scripted_server.h"

namespace veltrani::api::testing {

namespace fs = std::filesystem;
using bridge::release::testing::gpg_present;
using bridge::release::testing::GpgHome;
using bridge::release::testing::GpgKey;
using bridge::release::testing::run_command;

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The stand-in program. "--version" prints `version`; "auth status --json"
// reads the marker "signed-in" in CLAUDE_CONFIG_DIR; "auth login" records
// its environment and pid in $VELTRANI_TEST_RECORD and then does what the
// file "login-mode" there says: "exit" at once, "sign-in-exit" (signs in
// and exits), "sign-in-stay" (signs in and never exits), anything else
// never exits. A marker "vanish" makes "--version" remove the program.
inline std::string program_script(std::string_view version) {
  return fmt::format(R"SH(#!/bin/sh
rec="$VELTRANI_TEST_RECORD"
if [ "$1" = "--version" ]; then
  echo "{} (Claude Code)"
  if [ -f "$rec/vanish" ]; then rm -f "$0"; fi
  exit 0
fi
if [ "$1" = "auth" ] && [ "$2" = "status" ]; then
  if [ -f "$CLAUDE_CONFIG_DIR/signed-in" ]; then
    echo '{{"loggedIn": true, "authMethod": "claude.ai", "subscriptionType": "max"}}'
    exit 0
  fi
  echo '{{"loggedIn": false, "authMethod": "none"}}'
  exit 1
fi
if [ "$1" = "auth" ] && [ "$2" = "login" ]; then
  env > "$rec/login-env"
  echo $$ >> "$rec/login-pids"
  mode=$(cat "$rec/login-mode" 2>/dev/null)
  case "$mode" in
    exit) exit 0 ;;
    sign-in-exit) sleep 0.3; touch "$CLAUDE_CONFIG_DIR/signed-in"; exit 0 ;;
    sign-in-stay) touch "$CLAUDE_CONFIG_DIR/signed-in"; exec sleep 600 ;;
    *) exec sleep 600 ;;
  esac
fi
exit 2
)SH",
                     version);
}

class TempFolder {
 public:
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "plans-test-XXXXXX").string();
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The signing key, made once per test program.
inline const GpgKey* release_key(GpgHome** home_out = nullptr) {
  static GpgHome* home = new GpgHome;
  static std::optional<GpgKey> key = home->make_key(2048, "claude-release");
  if (home_out) *home_out = home;
  return key ? &*key : nullptr;
}

inline std::string sign_detached(std::string_view bytes, const std::string& options = "--armor") {
  GpgHome* home = nullptr;
  const GpgKey* key = release_key(&home);
  return key ? home->sign(*key, bytes, options).value_or("") : std::string();
}

// Serves "/releases/<version>/manifest.json", its signature and the
// program; each file's reply can be replaced.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.set_responder([this](const fakes::RecordedRequest& request) -> std::optional<fakes::Reply> {
      std::lock_guard lock(mu_);
      auto it = files_.find(request.target);
      if (it == files_.end()) return fakes::error_reply(404, "no such file", "text/plain");
      return it->second;
    });
  }
  std::string base() const { return server_.base_url() + "/releases"; }
  void put(const std::string& path, fakes::Reply reply) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(reply);
  }
  static fakes::Reply body(std::string bytes) {
    fakes::Reply r;
    r.chunks = {std::move(bytes)};
    return r;
  }
  // A release of `program` at `version` for "linux-x64/claude".
  void publish(std::string_view version, const std::string& program, std::optional<std::uint64_t> size,
               std::string manifest_checksum = "") {
    if (manifest_checksum.empty()) manifest_checksum = sha256_hex(program);
    std::string manifest = fmt::format(R"({{"version": "{}", "platforms": {{"linux-x64": {{"checksum": "{}", {}"binary": "claude"}}}}}})",
                                       version, manifest_checksum, size ? fmt::format(R"("size": {}, )", *size) : "");
    put_manifest(version, manifest);
    put(fmt::format("/releases/{}/linux-x64/claude", version), body(program));
  }
  void put_manifest(std::string_view version, const std::string& manifest) {
    put(fmt::format("/releases/{}/manifest.json", version), body(manifest));
    put(fmt::format("/releases/{}/manifest.json.sig", version), body(sign_detached(manifest)));
  }
  std::vector<fakes::RecordedRequest> requests() const { return server_.requests(); }

 private:
  fakes::ScriptedServer server_;
  mutable std::mutex mu_;
  std::map<std::string, fakes::Reply> files_;
};

// Settings that trust the test's release key and pin `program`.
inline ConnectClaudeConfig pinned_config(const ReleaseServer& server, const std::string& program, const fs::path& record) {
  ConnectClaudeConfig c = ConnectClaudeConfig::create();
  c.release_base = server.base();
  c.pinned_checksum = sha256_hex(program);
  if (const GpgKey* key = release_key()) c.pin_signing_key(key->armored, key->fingerprint);
  c.env_overlay["VELTRANI_TEST_RECORD"] = record.string();
  return c;
}

}  // namespace veltrani::api::testing
