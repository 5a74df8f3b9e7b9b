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
  return veltrani::shell::serve::dispatch(args).value_or(2);
}
