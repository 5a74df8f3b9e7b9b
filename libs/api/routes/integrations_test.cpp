// The knowledge-base integration's replies as each kind of caller sees them.
#include <gtest/gtest.h>

#include <string>

#include "api/remote/devices.h"
#include "api/state.h"
#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::routes::integrations {
namespace {

using core::Json;
using namespace api::testing;

TEST(IntegrationReplies, OnlyTheLocalCallerIsHandedTheToken) {
  rt::Runtime rt{3, 2};
  TempDir data;
  Served core(rt, ServerConfig::create(data.path()));
  const std::string phone = "Bearer " + core.state().remote->device_store->add("Phone").value().token.expose();
  auto send = [&](std::string method, std::string target, std::string body, const std::string& bearer) {
    RequestSpec spec{std::move(method), std::move(target), {{"authorization", bearer}}, std::move(body)};
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", "application/json");
    return request(core.port(), spec);
  };

  // What the caller finds in "token": nothing, or the local caller's last
  // token, or a new one.
  enum class Token { Hidden, Same, New };
  struct Case {
    const char* name;
    std::string method, target, body;
    Token token;
  };
  const Case cases[] = {
      {"local turns it on", "PUT", "/api/integrations/kb", R"({"enabled": true})", Token::New},
      {"remote turns it on again", "PUT", "/api/integrations/kb", R"({"enabled": true})", Token::Hidden},
      {"local reads", "GET", "/api/integrations/kb", "", Token::Same},
      {"remote rotates", "POST", "/api/integrations/kb/token", "", Token::Hidden},
      {"local reads the rotated token", "GET", "/api/integrations/kb", "", Token::New},
      {"local rotates", "POST", "/api/integrations/kb/token", "", Token::New},
      {"remote reads", "GET", "/api/integrations/kb", "", Token::Hidden},
  };
  Json last = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, c.target, c.body, c.token == Token::Hidden ? phone : core.bearer());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json shown = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(shown["running"], true);
    if (c.token == Token::Hidden) {
      EXPECT_EQ(shown["token"], nullptr);
      continue;
    }
    ASSERT_TRUE(shown["token"].is_string());
    if (c.token == Token::Same) {
      EXPECT_EQ(shown["token"], last);
    }
    if (c.token == Token::New) {
      EXPECT_NE(shown["token"], last);
    }
    last = shown["token"];
  }
}

}  // namespace
}  // namespace veltrani::api::routes::integrations
