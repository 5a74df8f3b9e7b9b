// A model's submit arguments, as the extractor and the auditor read them:
// validation into findings and chains (chat and notes forms) and the
// reading of identity links. An accepted call never holds a blank
// proposition, a repeated id or a chain through its own conclusion.
#include <algorithm>
#include <set>

#include "agents/extraction/auditor.h"
#include "agents/extraction/extractor.h"
#include "core/json.h"
#include "fuzz_support.h"

using namespace veltrani;
using namespace veltrani::agents::extraction;

namespace {

void check_findings(const ExtractorFindings& found) {
  std::set<std::string> ids;
  for (const auto& f : found.propositions) {
    fuzz::check(!f.id.empty() && !f.name.empty() && !f.statement.empty(), "blank proposition accepted");
    fuzz::check(ids.insert(f.id).second, "repeated proposition id accepted");
  }
  for (const auto& c : found.chains) {
    fuzz::check(!c.premises.empty(), "chain without premises accepted");
    fuzz::check(std::find(c.premises.begin(), c.premises.end(), c.conclusion) == c.premises.end(),
                "circular chain accepted");
    if (c.topic) fuzz::check(!c.topic->empty(), "empty topic kept");
    if (c.attribution) fuzz::check(!c.attribution->empty(), "empty attribution kept");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = core::parse_json(fuzz::as_text(data, size));
  if (!args) return 0;
  const std::set<std::string> known{"prop_a"};
  if (auto notes = extractor::validate_submit(*args, std::nullopt, known)) check_findings(*notes);
  if (auto chat = extractor::validate_submit(*args, std::set<std::string>{"m1", "m2"}, known)) check_findings(*chat);
  if (auto links = auditor::parse_links(*args, {"p1", "p2"})) {
    for (const auto& [id, target] : links->links) fuzz::check(!target.empty(), "empty link target accepted");
  }
  return 0;
}
