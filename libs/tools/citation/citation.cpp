/*
 * Sends a source to the formatter of the chosen style, collapses the white space of its result
 * and, in citation(), adds the licence. The formatters rely on this step to tidy the gaps that
 * absent fields leave.
 */
#include "tools/citation/citation.h"

#include "core/utf8.h"
#include "tools/citation/apa.h"
#include "tools/citation/chicago.h"
#include "tools/citation/mla.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::citation {

std::string format(const Source& source, CitationStyle style) {
  switch (style) {
    case CitationStyle::Mla: return unicode::collapse_white_space(mla::format(source));
    case CitationStyle::Chicago: return unicode::collapse_white_space(chicago::format(source));
    // APA sits after the switch, so the function returns a string on every path.
    case CitationStyle::Apa: break;
  }
  return unicode::collapse_white_space(apa::format(source));
}

std::string citation(const Source& source, CitationStyle style) {
  std::string out = format(source, style);
  if (!source.license) return out;
  const auto name = core::utf8::trim(source.license->name);
  if (name.empty()) return out;
  out += " Licensed under ";
  out += name;
  const auto url = core::utf8::trim(source.license->url);
  if (!url.empty() && url != name) {
    out += " (";
    out += url;
    out += ")";
  }
  out += ".";
  return out;
}

}  // namespace veltrani::tools::citation
