// A session file: read, written and read again must give the same record.
#include "core/json.h"
#include "fuzz_support.h"
#include "store/session/record.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = core::parse_json(fuzz::as_text(data, size));
  if (!doc) return 0;
  auto record = store::SessionRecord::from_json(*doc);
  if (!record) return 0;
  auto written = core::dump_pretty(store::to_json(*record));
  if (!written) return 0;  // text that is not UTF-8 is refused by the writer, not lost in it
  auto reread = core::parse_json(*written);
  fuzz::check(reread.has_value(), "a saved session file does not parse");
  auto again = store::SessionRecord::from_json(*reread);
  fuzz::check(again.has_value(), "a saved session file does not load");
  fuzz::check(core::dump_pretty(store::to_json(*again)).value_or("") == *written, "a session changed through save and load");
  return 0;
}
