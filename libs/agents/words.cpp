/*
 * Cuts UTF-8 text into alphanumeric runs in one pass; lower_words maps the runs that words finds,
 * so both split alike.
 */
#include "agents/words.h"

#include "tools/unicode/unicode.h"
#include "core/utf8.h"

namespace veltrani::agents {

// The views point into `text`, whose buffer must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // Saved before decoding moves `pos`, so a run excludes its separator: "ab c" closes the first
    // at 2.
    const std::size_t at = pos;
    const auto c = core::utf8::decode_next(text, pos);
    const bool word = c && tools::unicode::is_alphanumeric(*c);
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : words(text)) out.push_back(tools::unicode::to_lower(w));
  return out;
}

}  // namespace veltrani::agents
