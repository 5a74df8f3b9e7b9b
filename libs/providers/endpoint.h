// Where a configured endpoint may be sent a key. Over https anywhere; over
// plain http only to this machine or the private network, where nobody on
// the way can read the key (a name other than "localhost" would have to be
// resolved and pinned to know that, so only address literals count).
#pragma once

#include <string_view>

namespace veltrani::providers {

bool key_may_travel_to(std::string_view url);

}  // namespace veltrani::providers
