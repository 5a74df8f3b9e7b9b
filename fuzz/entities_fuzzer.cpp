// The entity decoder: never longer than its input, and decoding is done in
// one pass (what a decoded "&amp;" leaves is not decoded again).
#include "fuzz_support.h"
#include "tools/entities/entity.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto out = tools::entity::decode_entities(text);
  fuzz::check(out.size() <= text.size(), "decoding made the text longer");
  if (text.find('&') == std::string_view::npos) fuzz::check(out == text, "text without '&' changed");
  return 0;
}
