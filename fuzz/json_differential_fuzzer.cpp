// The JSON layer's two roads: whatever the fast reader (simdjson) accepts,
// the exact reader (nlohmann) must accept as the same document, number
// kinds included; and whatever the exact reader refuses, parse_json refuses.
#include "core/json.h"
#include "core/json_roads.h"
#include "fuzz_support.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto fast = core::detail::parse_json_fast(text);
  auto exact = core::detail::parse_json_exact(text);
  auto both = core::parse_json(text);
  fuzz::check(both.has_value() == exact.has_value(), "parse_json and the exact reader disagree on acceptance");
  if (!fast) return 0;
  fuzz::check(exact.has_value(), "the fast reader accepts what the exact reader refuses");
  fuzz::check(core::dump_compact(*fast).value_or("") == core::dump_compact(*exact).value_or(""), "the two readers give different documents");
  return 0;
}
