// Automatic titles over a served core: the round's attempts and delays,
// what it writes and announces, the learner's rename winning, and which
// failures let a later round run.
#include "api/turns/titling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/testing/chat_fixture.h"
#include "logging/log.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::text;

// Sets the cheap model that the title round asks for; it shows up in the saved usage as
// "scripted:scripted-model".
constexpr std::string_view kCheap = R"({"models":{"cheap":{"model":{"provider":"scripted","id":"scripted-model"}}}})";
// One question with its answer is enough for a round, so a session stored with it can be titled by
// a plain read, with no turn sent.
constexpr std::string_view kExchange =
    R"([{"role":"user","id":"u1","content":"how do redox reactions balance?"},
        {"role":"assistant","id":"a1","content":[{"type":"text","text":"Count electrons on each side."}]}])";

// The partial message is left empty. A title call that ends this way adds no usage step.
engine::EngineEvent failed(std::string why) { return engine::event::Failed{{}, std::move(why)}; }

class TitlingTest : public testing::ChatTurnFixture {
 protected:
  // Settings are written before this call in each test. The default of two short delays allows
  // three attempts per round.
  void start_titles(bool on = true, std::vector<std::chrono::milliseconds> delays = {1ms, 1ms}) {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::make_shared<testing::ScriptedProvider>(engine);
    config.auto_titles = on;
    config.auto_subjects = false;
    config.title_retry_delays = std::move(delays);
    served.emplace(rt, std::move(config));
    // Made from the new core's own event source, so it has to be replaced whenever the core is.
    events.emplace(served->state().events);
  }

  // Waits until the log holds `message`.
  bool logged(std::string_view message, std::size_t times = 1) {
    // Polls for about four seconds at most. It counts from the start of the capture, so a message
    // expected a second time needs `times` set to 2.
    for (int i = 0; i < 2000; ++i) {
      std::size_t seen = 0;
      for (const auto& r : capture.records()) seen += r.message == message ? 1 : 0;
      if (seen >= times) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.target == "veltrani_api::titling") out.push_back(r.message);
    }
    return out;
  }

  // The tests below use this to start a round, where one may run, for a session that already holds
  // an answer.
  void read(std::string_view id) { ASSERT_EQ(send("GET", "/api/chats/" + std::string(id)).status, 200); }

  // A session written with the learner's own title.
  void rename(std::string_view id) {
    // Only the two title fields change. The messages stay, so the title source alone keeps the
    // session from being titled again.
    core::Json record = file(id);
    record["title"] = "Mine";
    record["titleSource"] = "user";
    put_session(id, compact(record));
  }

  // Lives as long as the test, so records pile up over all its cases and rounds.
  logging::ScopedCapture capture;
};

// Covers the whole path: a posted question, the tutor's reply, then the title round that follows
// it.
TEST_F(TitlingTest, FirstExchangeOverTheWireGetsAGeneratedTitle) {
  settings(kCheap);
  start_titles();
  session("s1", "[]");
  // Answers are used in order: the first goes to the tutor's turn, the second to the title call.
  // The asterisks and full stop of the second must be gone from the saved title.
  engine->enqueue({{text("Count electrons on each side.")}});
  engine->enqueue({{text("**Balancing redox reactions.**")}});
  auto answer = post_input("s1", R"({"type":"text","text":"how do redox reactions balance?"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  stream("s1");
  // The round is a task nobody awaits, so the file is polled, for about two seconds at most.
  for (int i = 0; i < 1000 && file("s1").value("titleSource", "") != "generated"; ++i) std::this_thread::sleep_for(2ms);

  core::Json saved = file("s1");
  EXPECT_EQ(saved["title"], "Balancing redox reactions");
  EXPECT_EQ(saved["titleSource"], "generated");
  EXPECT_EQ(saved["titleUsage"]["model"], "scripted:scripted-model");
  EXPECT_EQ(saved["titleUsage"]["steps"].size(), 1u);
  // Request 0 was the tutor's turn, so 1 is the title call.
  auto request = engine->requests().at(1);
  EXPECT_EQ(request.system, std::string(agents::titles::system_prompt()));
  // The events follow the write.
  std::vector<std::string> seen;
  // Events are gathered over several polls, since the two may arrive in different ones.
  for (int i = 0; i < 1000 && std::find(seen.begin(), seen.end(), "record-changed") == seen.end(); ++i) {
    for (auto& e : events->take(rt)) seen.push_back(std::move(e));
    std::this_thread::sleep_for(2ms);
  }
  auto chats = std::find(seen.begin(), seen.end(), "chats-changed");
  auto record = std::find(seen.begin(), seen.end(), "record-changed");
  EXPECT_NE(record, seen.end());
  // Also fails when "chats-changed" never came: its iterator would then be the end, which is not
  // before the record's.
  EXPECT_LT(chats, record);
}

// Rounds started by reading a session the tutor already answered.
TEST_F(TitlingTest, AttemptsAndWhatTheRoundWrites) {
  struct Case {
    std::string name;
    std::vector<std::vector<engine::EngineEvent>> answers;
    std::string last_log;
    std::string title;
    std::string source;     // "" when the file leaves it out (prompt)
    std::size_t steps;      // usage steps written; 0: no titleUsage at all
    bool released;          // a later read may start another round
  };
  // In the first case the failed call leaves no usage, so three calls give two steps. The unusable
  // answers of the second case were all paid for and give three.
  const std::vector<Case> cases = {
      {"third try titles", {{failed("boom")}, {text("I can't help with that")}, {text("Redox balancing")}},
       "", "Redox balancing", "generated", 2, false},
      {"every try unusable", {{text("...")}, {text("Sure! Here is a title:")}, {text("one two three four five six seven eight nine ten eleven")}},
       "title model answer unusable on every try; title kept", "t", "", 3, true},
      {"every call fails", {{failed("a")}, {failed("b")}, {failed("c")}},
       "title generation failed on every try; title kept", "t", "", 0, true},
  };
  settings(kCheap);
  start_titles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the list gives s0, s1 and s2. Failures are counted per session, so a shared id
    // would carry one case's failure into the next.
    const std::string id = "s" + std::to_string(&c - cases.data());
    session(id, kExchange);
    // The engine is shared by the cases, so requests are compared as a difference.
    const std::size_t before = engine->requests().size();
    for (const auto& a : c.answers) engine->enqueue({a});
    read(id);
    if (c.last_log.empty()) {
      for (int i = 0; i < 1000 && file(id).value("titleSource", "") != "generated"; ++i) std::this_thread::sleep_for(2ms);
    } else {
      ASSERT_TRUE(logged(c.last_log));
    }
    // The mark and the file are waited for separately: a failed round releases the session before
    // its usage is written, and the log line can come before the save.
    for (int i = 0; i < 500 && state().titles->in_flight(id) != !c.released; ++i) std::this_thread::sleep_for(2ms);
    for (int i = 0; i < 500 && c.steps > 0 && !file(id).contains("titleUsage"); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(engine->requests().size() - before, c.answers.size());
    core::Json saved = file(id);
    EXPECT_EQ(saved["title"], c.title);
    EXPECT_EQ(saved.value("titleSource", ""), c.source);
    if (c.steps == 0) {
      EXPECT_FALSE(saved.contains("titleUsage"));
    } else {
      EXPECT_EQ(saved["titleUsage"]["steps"].size(), c.steps);
    }
    // A titled session stays marked, while one failed round leaves it free.
    EXPECT_EQ(state().titles->in_flight(id), !c.released);
  }
}

TEST_F(TitlingTest, TwoFailedRoundsEndTitlingForTheSession) {
  settings(kCheap);
  start_titles();
  session("s1", kExchange);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) engine->enqueue({{failed("down")}});
    read("s1");
    // The message of the first round is still in the capture, so the second round has to wait for
    // two of them.
    ASSERT_TRUE(logged("title generation failed on every try; title kept", round + 1));
    // round_failed runs before this message is logged, so the mark can be checked at once: gone
    // after the first round, kept after the second.
    EXPECT_EQ(state().titles->in_flight("s1"), round == 1);
  }
  EXPECT_TRUE(state().titles->in_flight("s1"));
  read("s1");
  // There is no message to wait for when nothing starts, so a third round gets 50 ms to show
  // itself. Six requests are the two rounds of three calls.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine->requests().size(), 6u);
}

TEST_F(TitlingTest, RenameDuringTheRoundWins) {
  struct Case {
    std::string name;
    std::vector<engine::EngineEvent> first;
    std::string last_log;
  };
  const std::vector<Case> cases = {
      // The rename is seen before the next call: no second attempt.
      {"renamed between attempts", {text("...")}, "title model answer unusable on every try; title kept"},
      // The title comes back after the rename was saved.
      {"title after rename", {text("Redox balancing")}, "generated title dropped: the learner renamed"},
  };
  settings(kCheap);
  start_titles(true, {20ms, 20ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(&c - cases.data());
    session(id, kExchange);
    const std::size_t before = engine->requests().size();
    // Renames as the round's first call starts, so the answer always comes back to a session that
    // is already the learner's.
    engine->on_turn_start([this, id, before](std::size_t n) {
      if (n == before) rename(id);
    });
    engine->enqueue({c.first});
    // Throws away earlier events, so that the check below sees only those of this round.
    events->take(rt);
    read(id);
    ASSERT_TRUE(logged(c.last_log));
    // Longer than both 20 ms delays together, so a second attempt would have shown up by now. It
    // also gives the usage time to reach the file.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(engine->requests().size() - before, 1u);
    core::Json saved = file(id);
    EXPECT_EQ(saved["title"], "Mine");
    EXPECT_EQ(saved["titleSource"], "user");
    EXPECT_EQ(saved["titleUsage"]["steps"].size(), 1u);
    // The round wrote its usage but no title, and so announces nothing.
    EXPECT_EQ(events->take(rt), std::vector<std::string>{});
    // The hook holds this case's id and request count, so it must not outlive the case.
    engine->on_turn_start(nullptr);
  }
}

TEST_F(TitlingTest, NoRoundWithoutConsentModelOrSwitch) {
  struct Case {
    std::string name;
    std::string settings;
    std::string model_provider;
    bool on;
    std::string log;  // "" when no round starts at all
  };
  // The second case differs from a titled session only in the provider of the session's own model,
  // which is what turns background use off here.
  const std::vector<Case> cases = {
      {"no cheap model", "{}", "scripted", true, "no model"},
      {"background use off", std::string(kCheap), "chatgpt-subscription", true,
       "title generation skipped: background use is off"},
      {"titles switched off", std::string(kCheap), "scripted", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.settings);
    start_titles(c.on);
    // Written out in full because the provider in the session's settings changes from case to
    // case.
    std::string record = R"({"id":"s1","title":"t","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)"
                         R"("settings":{"model":{"provider":")" + c.model_provider + R"(","id":"m"}},"messages":)" +
                         std::string(kExchange) + "}";
    put_session("s1", record);
    // If a round did start by mistake, it would find a usable answer and leave a title and usage
    // behind.
    engine->enqueue({{text("Redox balancing")}});
    read("s1");
    // Stands for a check by error code, not for a log text: the logged message is the error's own
    // wording.
    if (c.log == "no model") {
      bool refused = false;
      for (int i = 0; i < 1000 && !refused; ++i) {
        for (const auto& r : capture.records()) refused = refused || r.field("code") == "models_not_configured";
        if (!refused) std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(refused);
    } else if (!c.log.empty()) {
      EXPECT_TRUE(logged(c.log));
    } else {
      // With titles off nothing is logged, so the case can only wait a little and then look for
      // traces.
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_FALSE(state().titles->in_flight("s1"));
    EXPECT_TRUE(engine->requests().empty());
    EXPECT_FALSE(file("s1").contains("titleUsage"));
    // The listener goes before the core it was made from. The new engine drops the unused answer,
    // so each case starts with no requests.
    events.reset();
    served.reset();
    engine = std::make_shared<fakes::ScriptedEngine>(rt.executor());
  }
}

}  // namespace
}  // namespace veltrani::api
