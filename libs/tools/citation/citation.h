// One Source as one reference-list entry in APA 7, MLA 9 or Chicago 17.
// Entries are plain text with light Markdown: italics between single
// asterisks, quoted titles in curly quotation marks, page ranges with an
// en dash. Pure; every input gives a string.
#pragma once

#include <string>

#include "tools/citation/source.h"

namespace veltrani::tools::citation {

// format(), then " Licensed under {name}[ ({url})]." when the source has a
// licence with a non-blank name (the URL only when it differs from the
// name). The suffix is not white-space collapsed.
std::string citation(const Source& source, CitationStyle style);

// The style's entry with every run of white space turned into one space
// and none at either end.
std::string format(const Source& source, CitationStyle style);

}  // namespace veltrani::tools::citation
