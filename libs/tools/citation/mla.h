// MLA 9 works-cited entries: author, title, container list, access date.
// Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/citation/source.h"

namespace veltrani::tools::citation::mla {

// The entry before white-space collapse.
std::string format(const Source& source);
// "Rivera, Ada", "Rivera, Ada, and Ben Osei", "Rivera, Ada, et al.".
std::string authors(const std::vector<Name>& names);
// "Ada Rivera, Ben Osei, and Cy Lund".
std::string direct(const std::vector<Name>& names);
// "pp. 100–04", "p. 7".
std::string pages(std::string_view pages);

}  // namespace veltrani::tools::citation::mla
