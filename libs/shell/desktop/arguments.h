// What the window commands share in reading a call and answering it: the
// bridge's wording of an argument it refuses, a text argument, and the
// answer of a command whose success carries nothing. The dispatch and the
// commands that read their own arguments both use it, so that neither
// reaches into the other.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/webview/app.h"

namespace veltrani::shell {

// The bridge's refusal of arguments it cannot read; an empty `key` refuses
// the argument object as a whole.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The text argument `key`; none when it is absent or null and `optional`.
std::expected<std::optional<std::string>, std::string> text_argument(std::string_view command, const core::Json& args,
                                                                     std::string_view key, bool optional);

// Resolves with null on success, else rejects with the error text.
void answer_done(webview::Reply& reply, const std::expected<void, std::string>& result);

}  // namespace veltrani::shell
