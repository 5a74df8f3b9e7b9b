// The standard reason phrases of HTTP status codes, for messages that name
// a status the way people read it ("404 Not Found").
#pragma once

#include <string>
#include <string_view>

namespace veltrani::http {

// The registered phrase of `status`, or empty for a code without one.
std::string_view reason_phrase(int status);

// "{status} {phrase}", or the number alone for a code without a phrase.
std::string status_text(int status);

}  // namespace veltrani::http
