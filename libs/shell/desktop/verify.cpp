#include "shell/desktop/verify.h"

#include <array>
#include <string_view>

namespace veltrani::shell {

namespace {

using core::Json;

std::expected<void, std::string> read_list(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(core::json::invalid_type(v, "a sequence") + " at `" + std::string(key) + "`");
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(core::json::invalid_type(item, "a string") + " at `" + std::string(key) + "`");
    out.push_back(item.get<std::string>());
  }
  return {};
}

std::expected<void, std::string> read_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(core::json::invalid_type(v, "a string") + " at `" + std::string(key) + "`");
  out = v.get<std::string>();
  return {};
}

constexpr std::array<std::string_view, 7> kKeys{"consoleErrors", "pageErrors", "failedRequests", "probeValue",
                                                "probeError",    "png",        "error"};

std::expected<void, std::string> read_field(VerifyPayload& p, std::size_t index, const Json& v) {
  switch (index) {
    case 0: return read_list(v, kKeys[0], p.console_errors);
    case 1: return read_list(v, kKeys[1], p.page_errors);
    case 2: return read_list(v, kKeys[2], p.failed_requests);
    case 3: return read_text(v, kKeys[3], p.probe_value);
    case 4: return read_text(v, kKeys[4], p.probe_error);
    case 5: return read_text(v, kKeys[5], p.png);
    default: return read_text(v, kKeys[6], p.error);
  }
}

}  // namespace

std::expected<VerifyPayload, std::string> VerifyPayload::from_json(const Json& value) {
  VerifyPayload p;
  if (value.is_array()) {
    if (value.size() > kKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 7 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = read_field(p, i, value[i]); !ok) return std::unexpected(ok.error());
    }
    return p;
  }
  if (!value.is_object()) return std::unexpected(core::json::invalid_type(value, "a VerifyPayload"));
  if (auto repeated = core::json::first_repeated_key(value)) return std::unexpected(core::json::duplicate_field(*repeated));
  for (const auto& [key, v] : value.items()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key != kKeys[i]) continue;
      if (auto ok = read_field(p, i, v); !ok) return std::unexpected(ok.error());
    }
  }
  return p;
}

std::future<VerifyPayload> ReportInbox::register_label(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto& slot = waiting_[label];
  slot = std::promise<VerifyPayload>();
  return slot.get_future();
}

bool ReportInbox::deliver(const std::string& label, VerifyPayload payload) {
  std::promise<VerifyPayload> waiting;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(label);
    if (it == waiting_.end()) return false;
    waiting = std::move(it->second);
    waiting_.erase(it);
  }
  waiting.set_value(std::move(payload));
  return true;
}

void ReportInbox::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  waiting_.erase(label);
}

void ShellPageHost::put(const std::string& label, std::string page) {
  std::lock_guard lock(mutex_);
  pages_[label] = std::move(page);
}

void ShellPageHost::remove(const std::string& label) {
  std::lock_guard lock(mutex_);
  pages_.erase(label);
}

webview::SchemeResponse ShellPageHost::protocol_response(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(label);
  if (it == pages_.end()) return {404, "text/plain", "no verification page for this webview"};
  return {200, "text/html; charset=utf-8", it->second};
}

}  // namespace veltrani::shell
