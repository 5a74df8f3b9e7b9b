// Our libpdfium (over MuPDF) opening a PDF of any bytes: page signals and
// the text of the first pages, as the PDF tools ask for them.
#include <vector>

#include "fuzz_support.h"
#include "tools/pdf/engine.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile file("doc.pdf");
  static const auto engine = tools::pdf::default_engine();
  if (auto why = engine->unavailable()) fuzz::fail(*why);
  const auto& path = file.write(fuzz::as_text(data, size));
  auto info = engine->info(path);
  if (!info) return 0;
  fuzz::check(info->signals.size() <= info->page_count, "more page signals than pages");
  std::vector<std::uint32_t> pages;
  for (std::uint32_t n = 1; n <= std::min<std::uint32_t>(info->page_count, 3); ++n) pages.push_back(n);
  (void)engine->extract_pages(path, pages);
  return 0;
}
