// The cram sheet file's reader: whatever it accepts writes back as a file
// that reads as the same sheet, and both views of it write as JSON.
#include "core/json.h"
#include "fuzz_support.h"
#include "store/cram/sheet.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = core::parse_json(fuzz::as_text(data, size));
  if (!document) return 0;
  const auto sheet = store::CramSheet::from_json(*document);
  if (!sheet) return 0;
  const auto written = core::dump_pretty(to_json(*sheet));
  fuzz::check(written.has_value(), "a read sheet cannot be written");
  const auto again = core::parse_json(*written);
  fuzz::check(again.has_value(), "a written sheet is no JSON");
  const auto reread = store::CramSheet::from_json(*again);
  fuzz::check(reread.has_value() && *reread == *sheet, "a written sheet reads back differently");
  fuzz::check(core::dump_compact(sheet->to_value()).has_value(), "the full view cannot be written");
  return 0;
}
