// One grep tool call in a process of its own, as the run script starts it
// afresh for every timing beside GNU grep and ripgrep: the process start,
// the pool's threads, the pattern's compilation and the scan all count, as
// they do for the outside tools. The found lines go to standard output.
//   tools_grep_once DIR regex|literal PATTERN [WORKERS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "platform/rt/runtime.h"
#include "tools/fs/grep.h"

using namespace veltrani;

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[2], "regex") != 0 && std::strcmp(argv[2], "literal") != 0)) {
    std::fprintf(stderr, "usage: tools_grep_once DIR regex|literal PATTERN [WORKERS]\n");
    return 2;
  }
  const std::size_t workers = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : tools::grep_workers();
  auto fs = tools::FsConfig::create(argv[1]);
  tools::GrepParams p;
  p.pattern = argv[3];
  p.literal = std::strcmp(argv[2], "literal") == 0;
  p.limit = 1'000'000;
  rt::Runtime runtime(1, workers);
  rt::CancellationToken cancel;
  const tools::GrepThreads threads{runtime.blocking_executor(), workers};
  auto out = tools::grep(*fs, p, cancel, std::chrono::seconds(60), threads);
  if (out.is_error) {
    std::fprintf(stderr, "grep failed\n");
    return 1;
  }
  if (const auto* text = std::get_if<tools::ToolContent::Text>(&out.content.value)) {
    std::fwrite(text->text.data(), 1, text->text.size(), stdout);
  }
  std::printf("\n%lld matches\n", static_cast<long long>(out.details.value("matches", 0)));
  return 0;
}
