// veltrani: the desktop program. With a server option on its command line
// it is the headless server; otherwise one window on its own core.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/updater/updater.h"
#include "platform/webview/app.h"
#include "shell/desktop/run.h"
#include "shell/serve/serve.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const char* program = argc > 0 ? argv[0] : nullptr;
  auto started_as = veltrani::shell::serve::server_command(program, "veltrani", true);
  if (auto code = veltrani::shell::serve::dispatch(args, std::move(started_as))) return *code;
  auto outcome = veltrani::shell::run();
  std::fflush(nullptr);
  if (outcome.restart && !outcome.program.empty()) {
    // An update moved this program's tree aside: the installed program
    // starts, not the one /proc/self/exe still names.
    auto failed = veltrani::updater::restart_into(outcome.program, args);
    std::fprintf(stderr, "%s\n", failed.c_str());
    std::fflush(stderr);
  } else if (outcome.restart) {
    auto failed = veltrani::webview::restart_process(args);
    std::fprintf(stderr, "%s\n", failed.text.c_str());
    std::fflush(stderr);
  }
  // The window host and the core's runtime are left to the process's end:
  // their teardown could wait on work that ignores cancellation.
  ::_exit(outcome.code);
}
