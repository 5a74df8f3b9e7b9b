// The LaTeX import over an upload of several files: the input is the batch,
// its members split at NUL bytes, each member's name on its first line and
// its text after it. Properties: the batch comes back with the same names
// in the same order; members that are not TeX come back untouched; taking
// the batch or a copy of it gives the same texts.
#include "notes/latex_import/latex_import.h"
#include "fuzz_support.h"

using namespace veltrani;
namespace latex = notes::latex_import;

namespace {

latex::Batch batch_of(std::string_view input) {
  latex::Batch batch;
  for (bool more = true; more;) {
    const std::size_t nul = input.find('\0');
    more = nul != std::string_view::npos;
    std::string_view member = input.substr(0, nul);
    if (more) input.remove_prefix(nul + 1);
    const std::size_t lf = member.find('\n');
    std::string_view name = member.substr(0, lf);
    std::string_view text = lf == std::string_view::npos ? std::string_view() : member.substr(lf + 1);
    batch.emplace_back(std::string(name), std::string(text));
  }
  return batch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const latex::Batch batch = batch_of(fuzz::as_text(data, size));
  const latex::Batch prepared = latex::prepare(batch);
  fuzz::check(prepared.size() == batch.size(), "members were added or lost");
  for (std::size_t i = 0; i < batch.size(); ++i) {
    fuzz::check(prepared[i].first == batch[i].first, "a member changed its name or place");
    if (!latex::is_tex(batch[i].first)) {
      fuzz::check(prepared[i].second == batch[i].second, "a member that is not TeX was changed");
    }
  }
  latex::Batch moved = batch;
  fuzz::check(latex::prepare(std::move(moved)) == prepared, "the taken batch converts otherwise than its copy");
  return 0;
}
