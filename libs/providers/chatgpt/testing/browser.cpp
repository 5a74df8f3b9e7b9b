#include "providers/chatgpt/testing/browser.h"

#include "platform/http/client.h"

namespace veltrani::providers::chatgpt::testing {

namespace net = ::veltrani::http;

namespace {

rt::Task<void> visit(std::string url, std::shared_ptr<std::promise<BrowserVisit>> done) {
  BrowserVisit v;
  v.authorize_url = url;
  auto client = net::Client::create();
  if (client) {
    net::Request first;
    first.url = url;
    rt::CancellationToken never;
    auto answer = co_await client->send(std::move(first), never);
    if (answer) {
      v.redirect_status = answer->status();
      auto location = answer->headers().get("location");
      if (location) {
        net::Request second;
        second.url = std::string(*location);
        auto landing = co_await client->send(std::move(second), never);
        if (landing) {
          auto body = co_await net::read_capped(*landing, 1 << 16);
          v.landing_status_and_body = std::to_string(landing->status()) + " " + body.value_or("");
        }
      }
    }
  }
  done->set_value(std::move(v));
}

}  // namespace

HandOff Browser::hand_off() {
  return [this](const std::string& url) -> std::expected<void, std::string> {
    pending_ = std::make_shared<std::promise<BrowserVisit>>();
    result_ = pending_->get_future();
    ++visits_;
    runtime_.spawn(visit(url, pending_));
    return {};
  };
}

BrowserVisit Browser::last_visit() { return result_.get(); }

}  // namespace veltrani::providers::chatgpt::testing
