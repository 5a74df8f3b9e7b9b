// A citation Source as stored in job results and tool details: read,
// written and read again gives the same source, and every style writes an
// entry for it.
#include "core/json.h"
#include "fuzz_support.h"
#include "tools/citation/citation.h"
#include "tools/citation/source.h"

using namespace veltrani;
namespace citation = tools::citation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = core::parse_json(fuzz::as_text(data, size));
  if (!doc) return 0;
  auto source = citation::Source::from_json(*doc);
  if (!source) return 0;
  auto again = citation::Source::from_json(source->to_json());
  fuzz::check(again.has_value(), "a written source does not read back");
  fuzz::check(*again == *source, "a source changed through its JSON form");
  for (auto style : {citation::CitationStyle::Apa, citation::CitationStyle::Mla, citation::CitationStyle::Chicago}) {
    (void)citation::citation(*source, style);
  }
  (void)source->key();
  return 0;
}
