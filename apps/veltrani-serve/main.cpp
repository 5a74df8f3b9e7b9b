// veltrani-serve: the core, the remote listener and the device commands,
// without a window. Always server mode: "--serve" is put in front of the
// arguments unless one of them is exactly that.
#include <algorithm>
#include <string>
#include <vector>

#include "shell/serve/serve.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (std::find(args.begin(), args.end(), "--serve") == args.end()) args.insert(args.begin(), "--serve");
  const char* program = argc > 0 ? argv[0] : nullptr;
  return veltrani::shell::serve::dispatch(args, veltrani::shell::serve::server_command(program, "veltrani-serve", false))
      .value_or(2);
}
