// The one command handler of the bridge: it knows the thirteen window
// commands by name, decodes their arguments and answers. A call whose
// arguments cannot be read is refused before its body runs.
#pragma once

#include "platform/webview/app.h"

namespace veltrani::shell {

// False when `call` names none of the commands this program answers (the
// bridge then refuses it as unknown). The task commands whose bodies have
// not landed are not answered.
bool dispatch(const webview::Call& call, const webview::StateRegistry& state, webview::Opener& opener);

}  // namespace veltrani::shell
