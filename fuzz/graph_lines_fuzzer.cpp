// The map store's fast line reader against the ordinary ledger reader: the
// same records and the same count of skipped lines, for node and chain
// ledgers alike; and the views the merged reads fold from (read in place
// where a line allows) carry the same known fields.
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_support.h"
#include "store/graph/line_reader.h"
#include "store/graph/model.h"
#include "store/jsonio/jsonio.h"

using namespace veltrani;

namespace {

// Writes each input to a scratch file and has several readers go through it, with read_jsonl as
// the reference. One template compares whole records by their JSON text; the other rebuilds lines
// from views and compares them with the reference once its extra members are emptied. Both run for
// node and chain lines, and the first difference aborts the process.
template <typename Line, typename Fast>
void compare(const std::filesystem::path& path, Fast fast) {
  auto quick = fast(path);
  auto plain = store::jsonio::read_jsonl<Line>(path);
  fuzz::check(quick.has_value() == plain.has_value(), "the readers disagree on whether the file reads");
  // The check above has shown that both readers agree, so past this point plain holds a value too.
  if (!quick) return;
  fuzz::check(quick->skipped_lines == plain->skipped_lines, "the readers skip different numbers of lines");
  // Equal sizes must be established first, since the loop indexes both lists with the same i.
  fuzz::check(quick->records.size() == plain->records.size(), "the readers give different numbers of records");
  for (std::size_t i = 0; i < quick->records.size(); ++i) {
    // A record that cannot be dumped counts as empty text, so it still differs from one that can.
    fuzz::check(core::dump_compact(store::to_json(quick->records[i])).value_or("") ==
                    core::dump_compact(store::to_json(plain->records[i])).value_or(""),
                "the readers give different records");
  }
}

template <typename Line, typename View, typename Views>
void compare_views(const std::filesystem::path& path, Views views) {
  std::vector<Line> seen;
  // Lines are collected in the order of the callbacks, which must be file order for seen[i] to
  // pair with record i below.
  auto skipped = views(path, [&](const View& v) { seen.push_back(store::line_reader::to_line(v)); });
  auto plain = store::jsonio::read_jsonl<Line>(path);
  fuzz::check(skipped.has_value() == plain.has_value(), "the view reader disagrees on whether the file reads");
  if (!skipped) return;
  fuzz::check(*skipped == plain->skipped_lines, "the view reader skips a different number of lines");
  fuzz::check(seen.size() == plain->records.size(), "the view reader gives a different number of records");
  for (std::size_t i = 0; i < seen.size(); ++i) {
    Line expected = plain->records[i];
    // Lines rebuilt from views are expected to have an empty object here; without this reset, a
    // record with extra members would fail the equality check.
    expected.extra = core::Json::object();
    fuzz::check(seen[i] == expected, "the view reader gives different known fields");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One scratch file serves all inputs of the process; write truncates it, so nothing of a longer
  // earlier input remains.
  static fuzz::ScratchFile file("lines.jsonl");
  const auto& path = file.write(fuzz::as_text(data, size));
  compare<store::NodeLine>(path, store::line_reader::read_node_lines);
  compare<store::ChainLine>(path, store::line_reader::read_chain_lines);
  // Line and View are named because the arguments cannot supply them; both must fit the reader
  // passed.
  compare_views<store::NodeLine, store::line_reader::NodeLineView>(path, store::line_reader::for_each_node_view);
  compare_views<store::ChainLine, store::line_reader::ChainLineView>(path, store::line_reader::for_each_chain_view);
  return 0;
}
