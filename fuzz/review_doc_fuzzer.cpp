// The review document's readers: the file's reader (records straight from
// the parse) agrees with the document reader on every text, errors included;
// what they read writes the same text through both writers and reads back
// as the same document.
#include "core/json.h"
#include "core/json_writer.h"
#include "fuzz_support.h"
#include "store/review/doc.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto direct = store::ReviewDoc::parse(text);
  const auto document = core::parse_json(text);
  fuzz::check(direct.has_value() == document.has_value(), "the two readers disagree on whether the text is JSON");
  if (!document) {
    fuzz::check(direct.error().message() == document.error().message(), "the two readers give different errors");
    return 0;
  }
  const store::ReviewDoc once = store::ReviewDoc::from_value(*document);
  fuzz::check(*direct == once, "the two readers read different documents");
  const auto value_text = core::dump_pretty(once.to_value());
  fuzz::check(value_text.has_value(), "a read document cannot be written");
  std::string written;
  core::JsonWriter writer(written, core::JsonWriter::Layout::Pretty);
  store::write_json(writer, once);
  fuzz::check(writer.finish().has_value() && written == *value_text, "the two writers differ");
  fuzz::check(store::ReviewDoc::parse(written) == once, "a written document reads back differently");
  return 0;
}
