// What the main window may call, shared by the program on its own core and
// the program on a remote server.
#pragma once

#include "shell/desktop/config.h"

namespace veltrani::shell::remote {

// Adds the window "main" and its permissions, in their fixed order, to
// `capability`; "verify_report" is never among them.
void main_capability(config::Capability& capability);

}  // namespace veltrani::shell::remote
