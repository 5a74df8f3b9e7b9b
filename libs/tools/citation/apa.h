// APA 7 reference entries: author, date, title, source and link, with the
// original date of a classic last. Pure.
#pragma once

#include <string>
#include <vector>

#include "tools/citation/source.h"

namespace veltrani::tools::citation::apa {

// The entry before white-space collapse.
std::string format(const Source& source);
// "Rivera, A., & Osei, B."; from 21 names the first 19, ", . . . " and the last.
std::string authors(const std::vector<Name>& names);
// "A. Rivera, C. Lund, & D. Moss".
std::string direct(const std::vector<Name>& names);
// "(2019)", "(2021, March 3)" for a dated web page, "(n.d.)".
std::string date(const Source& source);

}  // namespace veltrani::tools::citation::apa
