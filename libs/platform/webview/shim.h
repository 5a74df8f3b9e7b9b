// The page side of the command bridge, run in the top frame of every page
// before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace veltrani::webview {

// `nonce` is the view's secret: it lives only in this script's closure, so
// a call that carries it came through this script, in the top frame.
std::string bridge_script(std::string_view nonce);

// Hands `payload_json` to the listeners of `event` in the page.
std::string emit_script(std::string_view event, std::string_view payload_json);

// A JSON string literal for `text` that is also safe inside an HTML script
// element ("<" and the two JavaScript line separators escaped).
std::string js_string(std::string_view text);

}  // namespace veltrani::webview
