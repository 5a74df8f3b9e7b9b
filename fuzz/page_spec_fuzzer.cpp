// The page-selection parser: pages ascending, distinct and in range.
#include "fuzz_support.h"
#include "tools/pdf/page_text.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes, high byte first, set the count: 01 02 gives 258 * 7 = 1806, and FF FF
  // gives the largest, 458745.
  const std::uint32_t page_count = (std::uint32_t{data[0]} << 8 | data[1]) * 7;
  auto pages = tools::parse_page_spec(fuzz::as_text(data + 2, size - 2), page_count);
  if (!pages) return 0;
  // With a page count of 0, only a refusal or an empty list passes.
  for (std::size_t i = 0; i < pages->size(); ++i) {
    fuzz::check((*pages)[i] >= 1 && (*pages)[i] <= page_count, "a page out of range");
    if (i > 0) fuzz::check((*pages)[i - 1] < (*pages)[i], "pages not ascending and distinct");
  }
  return 0;
}
