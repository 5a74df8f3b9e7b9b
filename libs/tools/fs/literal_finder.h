// Fast search for one fixed text (internal to grep). Candidates are found
// 16 bytes at a time by two of the text's bytes that are rare in ordinary
// prose, then confirmed whole, so a needle that starts with a common byte
// (a space, an "e") does not stop at every occurrence of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrani::tools {

class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle);

  // The first position at or after `from` where the needle starts, or npos.
  std::size_t find(std::string_view hay, std::size_t from = 0) const;

  const std::string& needle() const { return needle_; }

 private:
  std::string needle_;
  std::size_t first_ = 0;   // the rarest byte's position in the needle
  std::size_t second_ = 0;  // the next rarest, elsewhere when it can be
};

}  // namespace veltrani::tools
