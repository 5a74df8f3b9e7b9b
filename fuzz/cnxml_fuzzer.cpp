// A textbook module (CNXML) to capped Markdown: any bytes give a text
// within the cap and its notice. (A title element with nothing in it is an
// empty title, so the title may be empty.)
#include "core/utf8.h"
#include "fuzz_support.h"
#include "tools/openstax/module.h"

using namespace veltrani;
namespace openstax = tools::openstax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = openstax::parse_module(fuzz::as_text(data, size));
  const std::size_t most = openstax::kModuleTextCap + core::utf8::scalar_count(openstax::kTruncationNotice);
  fuzz::check(core::utf8::scalar_count(module.text) <= most, "a module text beyond the cap and its notice");
  return 0;
}
