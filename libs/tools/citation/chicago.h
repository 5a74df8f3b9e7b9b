// Chicago 17 bibliography entries (notes-bibliography form), built as a
// list of sentences joined with single spaces. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/citation/source.h"

namespace veltrani::tools::citation::chicago {

// The entry before white-space collapse.
std::string format(const Source& source);
// Up to ten names all listed, else the first seven and ", et al.": the
// first inverted, the rest in direct order ("Rivera, Ada, and Ben Osei").
std::string authors(const std::vector<Name>& names);
// "Ada Rivera, Ben Osei, and Cy Lund", suffixes after a plain space.
std::string direct(const std::vector<Name>& names);
// "Boston: Harbor Press, 2020."; none without place, publisher and date.
std::optional<std::string> facts(const Source& source);

}  // namespace veltrani::tools::citation::chicago
