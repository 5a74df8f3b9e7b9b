// Args: the checked reading of one tool call's argument object. Every
// reader gives its value or the message the tool fails with, as the client
// will read it. Args owns nothing: it views the object for one call, and
// the texts it gives refer into it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "kb/source.h"

namespace veltrani::kb::tools {

// The longest query, in characters, that the tools take.
inline constexpr std::size_t kMaxQueryChars = 500;

class Args {
 public:
  // The first member whose name is not in `accepted` (compared exactly)
  // fails with "unknown parameter "q" (accepted: query, discipline, ...)".
  // A null stands for no arguments.
  static std::expected<Args, std::string> create(const core::Json& arguments,
                                                 std::span<const std::string_view> accepted);

  // The text, trimmed of white space; absent, null or blank is "is required".
  std::expected<std::string_view, std::string> required_string(std::string_view name) const;
  // An integer in [minimum, maximum]; absent or null gives the default
  // unchecked. Fractions (5.0 too), exponents, negatives, strings and
  // anything beyond 64 bits are "must be a whole number".
  std::expected<std::uint64_t, std::string> count(std::string_view name, std::uint64_t fallback,
                                                  std::uint64_t minimum, std::uint64_t maximum) const;
  // The offset a "cursor" names: decimal digits after an optional "+",
  // white space around allowed; absent or null is 0.
  std::expected<std::uint64_t, std::string> cursor() const;
  // The trimmed, lower-cased "discipline" when the source knows it; none
  // when absent, null or blank.
  std::expected<std::optional<std::string>, std::string> discipline(const KnowledgeSource& source) const;
  // An optional text: none when absent or null, else it must be a string.
  std::expected<std::optional<std::string_view>, std::string> optional_string(std::string_view name) const;

 private:
  explicit Args(const core::Json* object) : object_(object) {}
  // The member, or null when absent.
  const core::Json* member(std::string_view name) const;

  const core::Json* object_;  // null: no members
};

// `"name" is longer than 500 characters` when `text` holds more characters
// (scalar values) than the tools take.
std::optional<std::string> too_long(std::string_view name, std::string_view text);

}  // namespace veltrani::kb::tools
