#include "platform/webview/shim.h"

#include <cstdio>

namespace veltrani::webview {

namespace {

constexpr std::string_view kBridge = R"JS((() => {
  const nonce = @NONCE@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.veltrani;
  if (!channel || window.__VELTRANI_IPC__) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const invoke = (command, args) => {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post([nonce, String(command), text]).then((answer) => {
      if (typeof answer === 'string' && answer[0] === '1') return JSON.parse(answer.slice(1));
      throw typeof answer === 'string' ? answer.slice(1) : 'the bridge gave no answer';
    });
  };
  const listen = (event, callback) => {
    const list = listeners.get(event) || [];
    list.push(callback);
    listeners.set(event, list);
    return Promise.resolve(() => {
      const now = listeners.get(event) || [];
      listeners.set(event, now.filter((c) => c !== callback));
    });
  };
  const emit = (event, payload) => {
    for (const callback of listeners.get(event) || []) {
      try { callback({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__VELTRANI_IPC__', {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
  // A link meant for a new window (target _blank, or a click with Control or
  // Shift held) goes to the default browser instead of a window of ours.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!link) return;
    const target = (link.getAttribute('target') || '').toLowerCase();
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    const url = link.href;
    if (!/^https?:\/\//.test(url)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url }).catch((err) => console.error(err));
  }, true);
})();)JS";

}  // namespace

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string bridge_script(std::string_view nonce) {
  std::string out(kBridge);
  auto at = out.find("@NONCE@");
  out.replace(at, 7, js_string(nonce));
  return out;
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__VELTRANI_IPC__ && window.__VELTRANI_IPC__.__emit(" + js_string(event) + ", " +
         std::string(payload_json) + ");";
}

}  // namespace veltrani::webview
