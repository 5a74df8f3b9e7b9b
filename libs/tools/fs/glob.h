// Glob patterns of find and grep: "*" within a segment, "**" across
// folders, "?" one character, "{a,b}" alternatives; everything else,
// square brackets included, matches itself. A pattern without "/" matches
// the last segment of a path at any depth; a leading "/" anchors it at the
// searched folder; any other pattern with "/" may match at any depth.
// Patterns from the model run on RE2, and brace expansion is capped so that
// a glob cannot multiply into millions of alternatives, nor into a thousand
// long ones: every alternative is compiled and tried on its own, so the
// cost is their total length.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace veltrani::tools {

inline constexpr std::size_t kMaxGlobAlternatives = 1024;
inline constexpr std::size_t kMaxGlobExpansionBytes = 64 * 1024;

// The alternatives of a glob in expansion order; unbalanced braces and
// nested groups stay literal. Fails with the tool-facing sentence when
// there would be more than kMaxGlobAlternatives, or more than
// kMaxGlobExpansionBytes in all.
std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view glob);

struct CompiledPattern {
  std::shared_ptr<const re2::RE2> expression;  // anchored at both ends
  bool name_only = false;
};

class GlobMatcher {
 public:
  // An alternative that does not compile is dropped; a matcher without
  // patterns matches nothing.
  static std::expected<GlobMatcher, std::string> create(std::string_view glob);

  bool matches(std::string_view relative_path) const;
  const std::vector<CompiledPattern>& patterns() const { return patterns_; }

 private:
  std::vector<CompiledPattern> patterns_;
};

// The regular expression of one alternative.
std::string glob_to_regex(std::string_view alternative);

}  // namespace veltrani::tools
