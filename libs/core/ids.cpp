/*
 * Builds ids by joining the prefix, a base 36 time and random hex in one string.
 */
#include "core/ids.h"

#include "core/timefmt.h"

namespace veltrani::core::ids {

std::string base36(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // A 64-bit value takes at most 13 digits, filled from the end backwards.
  char buf[16];
  char* end = buf + sizeof buf;
  char* p = end;
  // Runs once for zero, giving "0".
  do {
    *--p = kDigits[value % 36];
    value /= 36;
  } while (value != 0);
  return std::string(p, end);
}

std::expected<std::string, IoError> mint_id(std::string_view prefix, RandomSource& random, const Clock& clock) {
  auto hex = random_hex(random, 4);
  if (!hex) return std::unexpected(hex.error());
  std::string id;
  // Two underscores, at most 13 digits and 8 hex digits make 23.
  id.reserve(prefix.size() + 24);
  id.append(prefix);
  id.push_back('_');
  id.append(base36(timefmt::now_unix_millis(clock)));
  id.push_back('_');
  id.append(*hex);
  return id;
}

}  // namespace veltrani::core::ids
