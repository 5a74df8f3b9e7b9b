// The desktop program from start to exit: the log, the verification
// objects, the window host with its single-instance hand-over, scheme,
// permissions and command handler, the boot of the core in the set-up step,
// the event loop, and at exit the core's shutdown and the log's flush.
#pragma once

#include <filesystem>

namespace veltrani::shell {

struct RunOutcome {
  int code = 0;
  // The program asked to be started afresh once it has ended.
  bool restart = false;
  // The program to start instead of this one (an update installed it);
  // empty for this program itself.
  std::filesystem::path program;
};

// On the main thread, once per process.
RunOutcome run();

}  // namespace veltrani::shell
