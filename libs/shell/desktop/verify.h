// The report a hidden verification page sends about itself, the inbox that
// hands it to the run waiting for that window, and the page store that the
// "velverify" scheme serves each verification window from.
#pragma once

#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/webview/app.h"

namespace veltrani::shell {

struct VerifyPayload {
  std::vector<std::string> console_errors;
  std::vector<std::string> page_errors;
  std::vector<std::string> failed_requests;
  std::optional<std::string> probe_value;
  std::optional<std::string> probe_error;
  std::optional<std::string> png;
  std::optional<std::string> error;

  // An object read key by key (unknown keys skipped, a repeated key
  // refused), or an array of the values in that order (seven at most).
  static std::expected<VerifyPayload, std::string> from_json(const core::Json& value);
};

class ReportInbox {
 public:
  // The receiving half for `label`; a later registration replaces it.
  std::future<VerifyPayload> register_label(const std::string& label);
  // False (and the payload dropped) when nobody waits for `label`.
  bool deliver(const std::string& label, VerifyPayload payload);
  void forget(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::promise<VerifyPayload>> waiting_;
};

// The pages of the hidden verification windows, by window label.
class ShellPageHost {
 public:
  void put(const std::string& label, std::string page);
  void remove(const std::string& label);
  // 200 with the label's page, or 404 "no verification page for this
  // webview"; the address asked for is not looked at.
  webview::SchemeResponse protocol_response(const std::string& label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> pages_;
};

}  // namespace veltrani::shell
