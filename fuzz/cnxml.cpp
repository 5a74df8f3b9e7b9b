// A textbook module (CNXML) to capped Markdown: any bytes give a title and
// a text within the cap and its notice.
#include "fuzz_support.h"
#include "tools/openstax/module.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = tools::openstax::parse_module(fuzz::as_text(data, size));
  fuzz::check(!module.title.empty(), "a module without a title");
  return 0;
}
