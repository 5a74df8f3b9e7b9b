// The converter over an already parsed tree, for the extractor, which
// hands in the nodes it kept and those it dropped inside them.
#pragma once

#include <vector>

#include "tools/html/dom.h"
#include "tools/html/markdown.h"

namespace veltrani::tools::html {

std::string render_markdown(const std::vector<const GumboNode*>& roots, const NodeSet& removed,
                            const LinkResolver& resolve);

}  // namespace veltrani::tools::html
