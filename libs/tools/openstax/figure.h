// Figure links offered to the model: only image files in a textbook
// repository's "media" folder on the raw-file host, written as a
// normalised https link. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/web/url.h"

namespace veltrani::tools::openstax {

// A module's own raw-file address, against which relative sources resolve.
std::string module_base(std::string_view repository, std::string_view module_id);

// "https://{raw host}/openstax/{repo}/{branch}/media/{file}" for a source
// that resolves to exactly that (no user, port, query or fragment; strict
// branch and file names); none otherwise.
std::optional<std::string> validate_figure_src(const Url& base, std::string_view src);

// Not empty; ASCII letters, digits, ".", "_" and "-" only.
bool is_strict_component(std::string_view segment);

// The accepted links of `sources`, in order (repeats kept), with the raw
// host swapped for `mirror_base` when the module came from the mirror.
std::vector<std::string> figure_links(std::string_view repository, std::string_view module_id,
                                      const std::vector<std::string>& sources,
                                      const std::optional<std::string>& mirror_base);

// "\n\nFigures in this section — ..." and one "\n![{file}]({link})" per
// link; empty without links.
std::string figure_list(const std::vector<std::string>& links);

}  // namespace veltrani::tools::openstax
