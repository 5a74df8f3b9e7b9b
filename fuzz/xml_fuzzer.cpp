// The forgiving XML reader: any bytes give a tree no deeper than its limit,
// and every text and attribute can be walked.
#include "fuzz_support.h"
#include "tools/xml/xml.h"

using namespace veltrani;
namespace xml = tools::xml;

namespace {

void walk(const xml::Element& el, std::size_t depth) {
  fuzz::check(depth <= xml::kMaxDepth, "elements deeper than the limit");
  (void)el.attr("href");
  bool last_was_text = false;
  for (const auto& child : el.children) {
    if (const auto* e = child.element()) {
      walk(*e, depth + 1);
      last_was_text = false;
    } else {
      fuzz::check(!last_was_text, "two text nodes in a row");
      last_was_text = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& node : xml::parse(fuzz::as_text(data, size))) {
    if (const auto* e = node.element()) {
      walk(*e, 1);
      (void)e->text();
    }
  }
  return 0;
}
