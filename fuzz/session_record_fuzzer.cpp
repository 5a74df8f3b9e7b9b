// A session file: read, written and read again must give the same record;
// and the store's direct reading of the file's text gives what reading its
// whole document gives (the same record, the same version refusal or the
// same error), its transcript read whole or in runs.
#include "core/json.h"
#include "core/json_writer.h"
#include "fuzz_support.h"
#include "store/session/record.h"
#include "store/session/session_file.h"

using namespace veltrani;

namespace {

using Outcome = std::expected<store::session_file::Read, std::string>;

std::string outcome(const Outcome& r) {
  if (!r) return "error " + r.error();
  if (const auto* newer = std::get_if<store::session_file::TooNew>(&*r)) {
    return "too new " + std::to_string(newer->version) + " " + newer->text;
  }
  const auto& rec = std::get<store::SessionRecord>(*r);
  std::string text;
  core::JsonWriter w(text, core::JsonWriter::Layout::Compact);
  write_json(w, rec, rec.version.value_or(0));
  if (!w.finish()) return "unwritable";
  text += rec.version ? " versioned " : " ";
  // Known and raw items write alike; say which is which.
  for (const auto& m : rec.messages) {
    text += std::to_string(m.value().index());
    if (const auto* a = m.assistant()) {
      for (const auto& b : a->content) text += std::to_string(b.value().index());
    } else if (const auto* t = m.tool_result()) {
      for (const auto& b : t->content) text += std::to_string(b.value().index());
    }
    text += ',';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  const auto expected = outcome(store::session_file::detail::read_via_document(input, 0, 1));
  fuzz::check(outcome(store::session_file::read(input, 0, 1)) == expected,
              "the direct reading of a session file differs from its document's");
  for (const std::size_t runs : {2, 3}) {
    if (auto in_runs = store::session_file::detail::read_in_runs(input, 1, runs)) {
      fuzz::check(outcome(Outcome(std::move(*in_runs))) == expected, "a session file's transcript read in runs differs");
    }
  }

  auto doc = core::parse_json(input);
  if (!doc) return 0;
  auto record = store::SessionRecord::from_json(*doc);
  if (!record) return 0;
  auto written = core::dump_pretty(store::to_json(*record));
  if (!written) return 0;  // text that is not UTF-8 is refused by the writer, not lost in it
  auto reread = core::parse_json(*written);
  fuzz::check(reread.has_value(), "a saved session file does not parse");
  // The store's own layout, where the transcript is cut whenever it has
  // two items to cut between.
  if (auto in_runs = store::session_file::detail::read_in_runs(*written, 1, 2)) {
    fuzz::check(outcome(Outcome(std::move(*in_runs))) == outcome(store::session_file::detail::read_via_document(*written, 0, 1)),
                "a saved session file's transcript read in runs differs");
  }
  auto again = store::SessionRecord::from_json(*reread);
  fuzz::check(again.has_value(), "a saved session file does not load");
  fuzz::check(core::dump_pretty(store::to_json(*again)).value_or("") == *written, "a session changed through save and load");
  return 0;
}
