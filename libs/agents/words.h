// Word lists of prose: the maximal runs of alphanumeric characters (Unicode
// Alphabetic or Numeric), in text order. Everything else (spaces,
// punctuation, apostrophes, hyphens, symbols) separates words and is
// dropped, so "The learner's x-ray!" gives the, learner, s, x, ray.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrani::agents {

// The runs as written.
std::vector<std::string_view> words(std::string_view text);
// The runs, each with the full lower-case mapping.
std::vector<std::string> lower_words(std::string_view text);

}  // namespace veltrani::agents
