// core::parse_json: any bytes; what is read must come back the same through
// both writers, and an error must name a position.
#include "core/json.h"
#include "fuzz_support.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto doc = core::parse_json(text);
  if (!doc) {
    fuzz::check(doc.error().line > 0, "a parse error without a position");
    return 0;
  }
  for (auto dump : {core::dump_compact, core::dump_pretty}) {
    auto written = dump(*doc);
    fuzz::check(written.has_value(), "a document that was read cannot be written");
    auto again = core::parse_json(*written);
    fuzz::check(again.has_value(), "a written document cannot be read back");
    fuzz::check(core::dump_compact(*again).value_or("") == core::dump_compact(*doc).value_or(""), "a document changed through a writer");
  }
  return 0;
}
