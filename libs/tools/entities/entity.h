// Character references of HTML and XML text, decoded in one pass: the five
// entities XML predefines, "nbsp", and decimal or hexadecimal numbers.
// Any other well-formed name becomes one space; anything that is not a
// well-formed reference is left as written. Pure; never fails; the result
// is never longer than the input.
#pragma once

#include <string>
#include <string_view>

namespace veltrani::tools::entity {

std::string decode_entities(std::string_view text);

}  // namespace veltrani::tools::entity
