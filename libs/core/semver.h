// Semantic versions (SemVer 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+". Parsing is
// strict: no "v" prefix, no white space, no leading zeros in numbers or in
// numeric pre-release identifiers. Versions are ordered totally: by SemVer
// precedence (a pre-release before its release, identifiers compared one by
// one, numbers numerically and below words), and, where precedence is
// equal, without build metadata before with it, then by the build
// identifiers compared the same way. Equality takes all five parts.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::core::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build identifiers, in order

  // MAJOR.MINOR.PATCH[-PRE][+BUILD].
  std::string to_string() const;

  bool operator==(const Version&) const = default;
  std::strong_ordering operator<=>(const Version& other) const;
};

// The parser's message names what is wrong and where, e.g.
// "unexpected character 'v' while parsing major version number".
std::expected<Version, std::string> parse(std::string_view text);

}  // namespace veltrani::core::semver
