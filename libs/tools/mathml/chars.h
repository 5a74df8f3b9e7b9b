// Walking UTF-8 text character by character, for the converter's rules
// that judge characters. Invalid bytes read as U+FFFD. Internal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace veltrani::tools::mathml {

template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t pos = 0;
  while (pos < s.size()) f(core::utf8::decode_next(s, pos).value_or(core::utf8::kReplacement));
}

inline std::size_t char_count(std::string_view s) { return core::utf8::scalar_count(s); }

inline std::string utf8_of(char32_t c) {
  std::string out;
  core::utf8::append(out, c);
  return out;
}

}  // namespace veltrani::tools::mathml
