// Whether two JSON values say the same thing, for the places that compare a
// stored value with one submitted again (an unchanged settings slot, a
// model's repeated tool call). nlohmann's own == cannot serve: it holds 1
// and 1.0 equal and compares ordered objects member by member in order.
//
// Here objects are equal when they hold the same keys with equal values, in
// any order (a key repeated within one object pairs with the other object's
// repeats in their order of appearance); arrays are equal element by
// element in order; an integer never equals a floating-point number, even
// of the same value, while integers compare by value however they are held
// (signed or unsigned); strings compare byte for byte.
#pragma once

#include "core/json.h"

namespace veltrani::core::json {

bool equal(const Json& a, const Json& b);

}  // namespace veltrani::core::json
