// jsonio::read_jsonl over a ledger file of any bytes: it reads or fails as
// a whole, never more records than lines, and every record writes back.
#include <algorithm>

#include "core/json.h"
#include "fuzz_support.h"
#include "store/jsonio/jsonio.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile file("ledger.jsonl");
  auto text = fuzz::as_text(data, size);
  auto read = store::jsonio::read_jsonl(file.write(text));
  if (!read) return 0;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  fuzz::check(read->records.size() + read->skipped_lines <= lines, "more records than lines");
  for (const auto& record : read->records) {
    fuzz::check(core::dump_compact(record).has_value(), "a ledger record cannot be written back");
  }
  return 0;
}
