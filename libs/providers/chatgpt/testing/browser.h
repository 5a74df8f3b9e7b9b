// The learner's browser in sign-in tests: opens the sign-in address, follows
// the service's redirect to the loopback receiver and keeps what the
// receiver answered. Used as the sign-in's hand-off.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "platform/rt/runtime.h"
#include "providers/chatgpt/manager.h"

namespace veltrani::providers::chatgpt::testing {

struct BrowserVisit {
  std::string authorize_url;
  int redirect_status = 0;
  std::string landing_status_and_body;  // "{status} {body}" of the receiver's page
};

class Browser {
 public:
  explicit Browser(const rt::Runtime& runtime) : runtime_(runtime) {}

  // The hand-off: starts a visit and returns at once.
  HandOff hand_off();
  // Waits for the last visit to end.
  BrowserVisit last_visit();
  int visits() const { return visits_; }

 private:
  const rt::Runtime& runtime_;
  std::shared_ptr<std::promise<BrowserVisit>> pending_;
  std::future<BrowserVisit> result_;
  int visits_ = 0;
};

}  // namespace veltrani::providers::chatgpt::testing
