// The map store's fast line reader against the ordinary ledger reader: the
// same records and the same count of skipped lines, for node and chain
// ledgers alike.
#include "core/json.h"
#include "fuzz_support.h"
#include "store/graph/line_reader.h"
#include "store/graph/model.h"
#include "store/jsonio/jsonio.h"

using namespace veltrani;

namespace {

template <typename Line, typename Fast>
void compare(const std::filesystem::path& path, Fast fast) {
  auto quick = fast(path);
  auto plain = store::jsonio::read_jsonl<Line>(path);
  fuzz::check(quick.has_value() == plain.has_value(), "the readers disagree on whether the file reads");
  if (!quick) return;
  fuzz::check(quick->skipped_lines == plain->skipped_lines, "the readers skip different numbers of lines");
  fuzz::check(quick->records.size() == plain->records.size(), "the readers give different numbers of records");
  for (std::size_t i = 0; i < quick->records.size(); ++i) {
    fuzz::check(core::dump_compact(store::to_json(quick->records[i])).value_or("") ==
                    core::dump_compact(store::to_json(plain->records[i])).value_or(""),
                "the readers give different records");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile file("lines.jsonl");
  const auto& path = file.write(fuzz::as_text(data, size));
  compare<store::NodeLine>(path, store::line_reader::read_node_lines);
  compare<store::ChainLine>(path, store::line_reader::read_chain_lines);
  return 0;
}
