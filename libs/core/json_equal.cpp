/*
 * Compares two JSON values by walking both at once. The entry point sorts each pair by kind and
 * hands objects and integers to helpers, and objects_equal calls back into it for member values,
 * so the recursion goes as deep as the values nest.
 */
#include "core/json_equal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrani::core::json {

namespace {

using Member = Json::object_t::value_type;

// Members by key; a repeated key keeps its order of appearance.
std::vector<const Member*> by_key(const Json& object) {
  // Holds pointers into `object`, which must outlive the result.
  std::vector<const Member*> out;
  const auto& members = object.get_ref<const Json::object_t&>();
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  std::ranges::stable_sort(out, {}, [](const Member* m) -> const std::string& { return m->first; });
  return out;
}

bool objects_equal(const Json& a, const Json& b) {
  // Sizes count repeated keys too; equal sizes keep the paired iterators and right[i] below in
  // range.
  if (a.size() != b.size()) return false;
  // Small objects in the same order (the common case) need no sorting.
  bool same_order = true;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x.key() != y.key()) {
      same_order = false;
      break;
    }
  }
  if (same_order) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (!equal(x.value(), y.value())) return false;
    }
    return true;
  }
  const auto left = by_key(a), right = by_key(b);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i]->first != right[i]->first || !equal(left[i]->second, right[i]->second)) return false;
  }
  return true;
}

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned()) {
    return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                  : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  const auto signed_value = s.get<std::int64_t>();
  // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and match
  // that unsigned value.
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool equal(const Json& a, const Json& b) {
  // Integers go first because signed and unsigned ones differ in type() and would fail the check
  // further down.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    // Plain double comparison: -0.0 equals 0.0, and a NaN equals nothing.
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) return objects_equal(a, b);
  if (a.is_array()) {
    // Given both ends, std::equal returns false for arrays of different length.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Json& x, const Json& y) { return equal(x, y); });
  }
  return a == b;
}

}  // namespace veltrani::core::json
