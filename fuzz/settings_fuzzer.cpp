// The settings sanitizer: any document gives an object, and sanitizing
// what it gave changes nothing more.
#include "core/json.h"
#include "fuzz_support.h"
#include "store/settings/settings.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = core::parse_json(fuzz::as_text(data, size));
  if (!doc) return 0;
  auto once = store::settings::sanitize(*doc);
  fuzz::check(once.is_object(), "sanitize gave something other than an object");
  auto twice = store::settings::sanitize(once);
  fuzz::check(core::dump_compact(once).value_or("") == core::dump_compact(twice).value_or(""), "sanitize is not stable");
  return 0;
}
