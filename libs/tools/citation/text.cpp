/*
 * Closes reference text with punctuation. `sentence` looks past closing quotes and asterisks to
 * decide whether a full stop is due, yet appends it after them, while `quoted` sets its mark
 * inside the curly quotes. Both trim first and build a new string, so the result does not depend
 * on the argument's storage.
 */
#include "tools/citation/text.h"

#include "core/utf8.h"

namespace veltrani::tools::citation {
namespace {

constexpr std::string_view kOpenQuote = "\u201C";
constexpr std::string_view kCloseQuote = "\u201D";

bool ends_with_any(std::string_view text, std::string_view chars) {
  return !text.empty() && chars.find(text.back()) != std::string_view::npos;
}

}  // namespace

std::string sentence(std::string_view text) {
  const std::string_view t = core::utf8::trim_end(text);
  std::string_view rest = t;
  for (;;) {
    if (!rest.empty() && (rest.back() == '"' || rest.back() == '*')) {
      rest.remove_suffix(1);
    } else if (rest.ends_with(kCloseQuote)) {
      rest.remove_suffix(kCloseQuote.size());
    } else {
      break;
    }
  }
  // White space may stand before the closing quote: `"Done. "` leaves `"Done. ` here, and without
  // this second trim a further full stop would be added.
  rest = core::utf8::trim_end(rest);
  std::string out(t);
  if (!ends_with_any(rest, ".!?")) out.push_back('.');
  return out;
}

std::string quoted(std::string_view text, char32_t mark) {
  const std::string_view t = core::utf8::trim(text);
  std::string out(kOpenQuote);
  out += t;
  const bool closed = ends_with_any(t, "!?") || (mark == U'.' && t.ends_with('.'));
  if (!closed) core::utf8::append(out, mark);
  out += kCloseQuote;
  return out;
}

}  // namespace veltrani::tools::citation
