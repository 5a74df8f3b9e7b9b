// Brace expansion and glob matching: the pattern is the text before the
// first NUL, the paths it is matched against follow, one per line.
// Properties: the expansion keeps within its caps on alternatives and on
// their total length.
#include "fuzz_support.h"
#include "tools/fs/glob.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pattern, paths] = fuzz::split_two(fuzz::as_text(data, size));
  auto alternatives = tools::expand_braces(pattern);
  if (alternatives) {
    fuzz::check(!alternatives->empty(), "a glob with no alternatives");
    fuzz::check(alternatives->size() <= tools::kMaxGlobAlternatives, "the alternatives cap was passed");
    std::size_t bytes = 0;
    for (const auto& alternative : *alternatives) bytes += alternative.size();
    fuzz::check(bytes <= tools::kMaxGlobExpansionBytes, "the expansion length cap was passed");
  }
  auto matcher = tools::GlobMatcher::create(pattern);
  if (!matcher) return 0;
  while (!paths.empty()) {
    auto lf = paths.find('\n');
    (void)matcher->matches(paths.substr(0, lf));
    if (lf == std::string_view::npos) break;
    paths.remove_prefix(lf + 1);
  }
  return 0;
}
