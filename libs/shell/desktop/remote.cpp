#include "shell/desktop/remote.h"

namespace veltrani::shell::remote {

void main_capability(config::Capability& capability) {
  capability.windows.emplace_back("main");
  for (const char* id : {"core:default", "allow-widen-window", "allow-set-zoom", "dialog:allow-open",
                         "allow-open-attachment", "allow-open-logs-folder", "allow-update-check",
                         "allow-update-download", "allow-update-install", "allow-remote-status", "allow-remote-save",
                         "allow-remote-test", "allow-remote-connect", "allow-remote-disconnect"}) {
    capability.permissions.push_back({id, {}});
  }
  capability.permissions.push_back({"opener:allow-open-url", {"https://*", "http://*"}});
}

}  // namespace veltrani::shell::remote
