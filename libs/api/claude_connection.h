// What the core reads of the Claude Code connection: whether the program
// "claude" in the data folder's "cli" folder is installed at the pinned
// version and signed in, as of the last refresh. The catalog view refreshes
// it on every request; the engine registry reads `available` to offer the
// program's models. ConnectClaude (connect_claude.h) answers it with the
// bridge's probes.
#pragma once

#include <map>
#include <string>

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

struct ConnectClaudeConfig {
  // The one version of the program the bridge runs.
  std::string pinned_version = "2.1.318";
  // Set on the program's cleaned environment; empty outside tests, which
  // point the program at a loopback stand-in through it.
  std::map<std::string, std::string> env_overlay;
};

}  // namespace veltrani::api
