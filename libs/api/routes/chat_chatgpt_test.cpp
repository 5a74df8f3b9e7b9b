// A whole chat turn on the learner's ChatGPT account through the real
// engine registry: the loopback sign-in service signs the core's own
// credential manager in, the loopback model API answers the turn.
#include <gtest/gtest.h>

#include "api/state.h"
#include "api/testing/chat_fixture.h"
#include "fakes/responses_backend.h"
#include "providers/chatgpt/testing/account.h"

namespace veltrani::api {
namespace {

using testing::SseEvent;

class ChatGptTurnTest : public testing::ChatTurnFixture {
 protected:
  void start_signed_in() {
    auto config = ServerConfig::create(data.path());
    config.chatgpt_endpoints = {account.service.issuer(), account.backend.api_base()};
    served.emplace(rt, std::move(config));
    events.emplace(served->state().events);
    auto manager = state().chatgpt;
    ASSERT_TRUE(manager);
    ASSERT_EQ(account.runtime.block_on(manager->connect(account.browser.hand_off())), std::nullopt);
    const providers::chatgpt::CatalogEntry gpt5{"gpt-5", "GPT-5", std::nullopt, std::nullopt, std::nullopt};
    manager->with_state([&](providers::chatgpt::manager::State& s) { s.catalog = {gpt5}; });
    put_session("c1", R"({"id":"c1","title":"t","createdAt":"2024-01-01T00:00:00.000Z",)"
                      R"("updatedAt":"2024-01-01T00:00:00.000Z",)"
                      R"("settings":{"model":{"provider":"chatgpt-subscription","id":"gpt-5"}},"messages":[]})");
  }
  std::string access_token() {
    return state().chatgpt->with_state(
        [](providers::chatgpt::manager::State& s) { return s.record.account->tokens->access_token.value_or(""); });
  }

  providers::chatgpt::testing::Account account;
};

TEST_F(ChatGptTurnTest, AReplyFromThePlanIsSaved) {
  start_signed_in();
  // Slow enough that the stream is open before the turn ends.
  fakes::Reply reply = fakes::sse_reply(fakes::ResponsesStream().text("Osmosis moves ").text("water.").completed(), 120);
  reply.gap = std::chrono::milliseconds(150);
  account.backend.enqueue_response(std::move(reply));
  ASSERT_EQ(post_input("c1", R"({"type":"text","text":"What is osmosis?"})").status, 200);
  auto frames = stream("c1");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (SseEvent{"done", "{}"}));
  wait_idle("c1");
  const auto saved = file("c1")["messages"];
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_NE(saved[1].dump().find("Osmosis moves water."), std::string::npos) << saved[1].dump();
  EXPECT_EQ(account.backend.requests("/responses").at(0).header("authorization"), "Bearer " + access_token());
}

TEST_F(ChatGptTurnTest, AnAuthFailureOfADeadSessionAsksToReconnectChatGpt) {
  start_signed_in();
  // The model API refuses the token (its body slow enough that the stream
  // is open before the turn ends) and the sign-in service the refresh.
  fakes::Reply refused = fakes::error_reply(401, "");
  refused.chunks = {R"({"detail":)", R"("expired"})"};
  refused.gap = std::chrono::milliseconds(400);
  account.backend.enqueue_response(std::move(refused));
  account.service.enqueue("/api/accounts/oauth/token", {400, {}, R"({"error":"invalid_grant"})"});
  ASSERT_EQ(post_input("c1", R"({"type":"text","text":"What is osmosis?"})").status, 200);
  auto frames = stream("c1");
  const auto reconnect = std::ranges::find(frames, std::string("reconnect-required"), &SseEvent::name);
  ASSERT_NE(reconnect, frames.end()) << testing::names(frames).size() << " frames";
  EXPECT_EQ(reconnect->data, R"({"provider":"chatgpt"})");
  EXPECT_FALSE(state().chatgpt->status().signed_in());
}

}  // namespace
}  // namespace veltrani::api
