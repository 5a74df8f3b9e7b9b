// MathML to LaTeX over any document the XML reader makes of the input:
// every element is converted as a whole formula would be.
#include "fuzz_support.h"
#include "tools/mathml/mathml.h"
#include "tools/mathml/tokens.h"
#include "tools/xml/xml.h"

using namespace veltrani;
namespace mathml = tools::mathml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  for (const auto& node : tools::xml::parse(text)) {
    if (const auto* e = node.element()) (void)mathml::tidy(mathml::convert_children(*e, mathml::MathContext{}));
  }
  (void)mathml::script_text_to_latex(text);
  return 0;
}
