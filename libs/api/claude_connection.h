// What the core reads of the Claude Code connection: whether the program
// "claude" of the pinned version, in the data folder's "cli" folder, is
// installed and signed in, as of the last refresh. The catalog view
// refreshes it on every request; the engine registry reads `available` to
// offer the program's models. ConnectClaude (connect_claude.h) answers it
// with the bridge's probes and installs and signs in the program.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/release/release_manifest.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class ClaudeConnection {
 public:
  virtual ~ClaudeConnection() = default;

  // Probes the program again and records what it found. Never fails; each
  // probe is bounded.
  virtual rt::Task<void> refresh() = 0;
  // Installed at the pinned version and signed in, as of the last refresh.
  // Safe from any thread at any time.
  virtual bool available() const = 0;
  // A turn found the program signed out: not available until a refresh
  // finds it signed in again.
  virtual void mark_signed_out() {}
};

// The installer's settings. No release is trusted by default: the checksum
// and the signing key are empty until the program's boot configuration pins
// them (or VELTRANI_CLI_SHA256 gives the checksum), and until then every
// install is refused before any request is made.
struct ConnectClaudeConfig {
  // Each version's files lie in the folder named by the version below it.
  std::string release_base = "https://downloads.claude.ai/claude-code-releases";
  // The one version of the program the bridge runs.
  std::string pinned_version = "2.1.318";
  // SHA-256 of the program, 64 hexadecimal digits.
  std::string pinned_checksum;
  // Platform key and binary name, split at the first "/".
  std::string platform_path = "linux-x64/claude";
  // Verifies the manifest's detached signature; absent when none was
  // pinned or the pinned block did not parse.
  std::shared_ptr<const bridge::release::ReleaseSigningKey> signing_key;
  // Set on the program's cleaned environment; empty outside tests, which
  // point the program at a loopback stand-in through it.
  std::map<std::string, std::string> env_overlay;
  // A download that brings fewer bytes than one a second over this long
  // has stalled and is ended.
  std::chrono::milliseconds stall_window{60'000};

  static ConnectClaudeConfig create() { return {}; }
  // Reads the pinned key block (armored or binary) against its pinned
  // fingerprint; a block that does not parse leaves no key.
  void pin_signing_key(std::string_view key_block, std::string_view fingerprint);
  // VELTRANI_CLI_SHA256, when set to valid UTF-8, replaces the checksum;
  // VELTRANI_CLI_VERSION, when a plain version text (digits, letters, ".",
  // "-", "+"), replaces the pinned version, so that a test runs the program
  // npm installed at its own version.
  void apply_env_override();
};

}  // namespace veltrani::api
