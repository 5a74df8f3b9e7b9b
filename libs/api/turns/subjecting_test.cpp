// Subject inference over a served core: which inputs start it, what the
// answer becomes, the learner's choice winning, the book list being down,
// and the turn's warm-up of the book list.
#include "api/turns/subjecting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agents/subjects.h"
#include "api/testing/subjects_fixture.h"
#include "logging/log.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::kCheapSettings;
using testing::text;

// Names a book that the fixture's list contains; with the list down, the same answer must lose its
// book.
constexpr std::string_view kPhysicsAnswer =
    R"({"kind": "course", "discipline": "physics", "book": "osbooks-college-physics"})";

// Drives the inference in two ways: through a posted input, with a real turn beside it, or by
// writing a record with stored and calling schedule, with no turn involved. The inference runs in
// a task the tests cannot await, so they poll the session file, the log or the events for its
// effects.
class SubjectingTest : public testing::SubjectsFixture {
 protected:
  // A session of the scripted model whose transcript is `messages` and
  // whose record holds `extra` members ("subject", ...).
  void stored(std::string_view id, std::string_view messages, std::string_view extra = "") {
    std::string text = R"({"id":")" + std::string(id) +
                       R"(","title":"t","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)";
    // extra is one or more raw JSON members without a trailing comma, which is added here; an
    // empty extra must not leave a stray one.
    if (!extra.empty()) text += std::string(extra) + ",";
    text += R"("messages":)" + std::string(messages) + "}";
    put_session(id, text);
  }
  store::SessionRecord record(std::string_view id) {
    auto outcome = state().chats->load(id);
    EXPECT_TRUE(outcome && outcome->loaded()) << id;
    return *outcome->loaded();
  }
  void schedule(std::string_view id) {
    subjecting::maybe_schedule(served->shared_state(), record(id));
  }
  // Waits until the log holds `message`.
  bool logged(std::string_view message) {
    // Up to 2000 waits of 2 ms, so a missing line fails after about 4 s instead of hanging.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : capture.records()) {
        if (r.message == message) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The events announced from now on until `count` have come (or 2 s).
  std::vector<std::string> events_until(std::size_t count) {
    std::vector<std::string> seen;
    for (int i = 0; i < 1000 && seen.size() < count; ++i) {
      // take hands over whatever has come, so the result can exceed count; comparing it whole also
      // catches surplus events.
      for (auto& e : events->take(rt)) seen.push_back(std::move(e));
      if (seen.size() < count) std::this_thread::sleep_for(2ms);
    }
    return seen;
  }
  std::size_t subject_calls() {
    std::size_t n = 0;
    // Turn and inference share one engine, and the system prompt tells their requests apart.
    for (const auto& r : engine->requests()) n += r.system == agents::subjects::system_prompt() ? 1 : 0;
    return n;
  }

  // Collects for the whole test, so logged also finds lines of earlier cases. Cases in one loop
  // that wait for the log need different messages.
  logging::ScopedCapture capture;
};

TEST_F(SubjectingTest, FirstInputInfersTheSubjectBesideTheTurn) {
  settings(kCheapSettings);
  start_subjects();
  session("s1", "[]");
  // The turn and the inference race for the engine, so both get the same
  // answer.
  engine->enqueue({{text(std::string(kPhysicsAnswer))}});
  engine->enqueue({{text(std::string(kPhysicsAnswer))}});
  // The blanks around the text matter: the request checked below must hold the trimmed "explain
  // torque".
  auto answer = post_input("s1", R"({"type":"text","text":"  explain torque  "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  stream("s1");
  // The end of the turn's stream says nothing about the inference, so its write is awaited
  // separately.
  for (int i = 0; i < 1000 && !file("s1").contains("subjectUsage"); ++i) std::this_thread::sleep_for(2ms);

  core::Json saved = file("s1");
  EXPECT_EQ(compact(saved["subject"]),
            R"({"discipline":"physics","book":"osbooks-college-physics","level":null,"kind":"course","source":"inferred"})");
  EXPECT_EQ(saved["subjectUsage"]["model"], "scripted:scripted-model");
  EXPECT_EQ(saved["subjectUsage"]["steps"].size(), 1u);
  ASSERT_EQ(subject_calls(), 1u);
  for (const auto& request : engine->requests()) {
    if (request.system != agents::subjects::system_prompt()) continue;
    const std::vector<agents::subjects::Book> books = {{"osbooks-biology", "Biology"},
                                                       {"osbooks-college-physics", "College Physics"}};
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0], engine::Message::user_text(agents::subjects::inference_input("explain torque", books)));
    // The inference is a plain question: one user message and no tools.
    EXPECT_TRUE(request.tools.empty());
  }
  // The turn announces changes of its own; the subject's pair follows the
  // write.
  std::vector<std::string> seen;
  // Searches for record-changed only from the first chats-changed onwards, so the order counts
  // while other events in between do not.
  auto pair_seen = [&] {
    auto chats = std::find(seen.begin(), seen.end(), "chats-changed");
    return chats != seen.end() && std::find(chats, seen.end(), "record-changed") != seen.end();
  };
  for (int i = 0; i < 1000 && !pair_seen(); ++i) {
    for (auto& e : events->take(rt)) seen.push_back(std::move(e));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(pair_seen()) << "record-changed follows chats-changed";
}

// Whether a stored input starts an inference; one that did keeps the
// session in flight, so a second start is refused.
TEST_F(SubjectingTest, OnlyAFirstNonBlankMessageOfASessionWithoutSubjectSchedules) {
  struct Case {
    std::string name;
    std::string messages;
    std::string extra;
    bool scheduled;
  };
  const std::string one = R"([{"role":"user","id":"u1","content":"teach me torque"}])";
  const std::vector<Case> cases = {
      {"first message", one, "", true},
      {"second message", R"([{"role":"user","id":"u1","content":"hi"},{"role":"assistant","id":"a1","content":[{"type":"text","text":"Hello"}]},{"role":"user","id":"u2","content":"torque?"}])", "", false},
      {"learner chose first", one, R"("subject":{"discipline":"history","book":null,"level":null,"kind":"course","source":"user"})", false},
      {"blank message", R"([{"role":"user","id":"u1","content":"  \n "}])", "", false},
  };
  settings(kCheapSettings);
  start_subjects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table becomes the id, s0, s1 and so on, which works because c is a
    // reference into cases. Separate ids keep one case's claim from affecting the next.
    const std::string id = "s" + std::to_string(&c - cases.data());
    stored(id, c.messages, c.extra);
    schedule(id);
    // try_start fails when the session is already claimed, so its negation says whether schedule
    // claimed it. For a refused case the probe itself takes the claim, which nothing uses later.
    EXPECT_EQ(!state().subjects->try_start(id), c.scheduled);
  }
}

TEST_F(SubjectingTest, SwitchedOffNothingIsScheduled) {
  settings(kCheapSettings);
  start_subjects(false);
  stored("s1", R"([{"role":"user","id":"u1","content":"teach me torque"}])");
  schedule("s1");
  // Success here proves that schedule returned before claiming the session.
  EXPECT_TRUE(state().subjects->try_start("s1"));
}

// What one inference writes for an answer, and whether the session may be
// inferred again in this run.
TEST_F(SubjectingTest, WhatTheAnswerBecomes) {
  struct Case {
    std::string name;
    std::string session_model;  // the session's conversation model, when set
    std::vector<engine::EngineEvent> answer;
    std::string subject;  // compact JSON; "" when none is written
    std::string log;      // the last log line to wait for
    bool released;
  };
  // An unlisted book is dropped while the rest of the answer stands. An answer that is not JSON is
  // taken as the discipline itself, in lower case: "Biology" becomes "biology" with kind "course".
  // A failed call keeps the claim; missing consent gives it back, so consent granted later can
  // still lead to an inference.
  const std::vector<Case> cases = {
      {"listed book", "", {text(std::string(kPhysicsAnswer))},
       R"({"discipline":"physics","book":"osbooks-college-physics","level":null,"kind":"course","source":"inferred"})", "", false},
      {"unlisted book", "", {text(R"({"kind":"general","discipline":"chemistry","book":"osbooks-chemistry"})")},
       R"({"discipline":"chemistry","book":null,"level":null,"kind":"general","source":"inferred"})", "", false},
      {"not JSON", "", {text("Biology")},
       R"({"discipline":"biology","book":null,"level":null,"kind":"course","source":"inferred"})", "", false},
      {"engine fails", "", {engine::event::Failed{{}, "overloaded"}}, "", "subject inference failed; subject left unset", false},
      {"no consent", R"("settings":{"model":{"provider":"chatgpt-subscription","id":"gpt-5"}})", {}, "",
       "subject inference skipped: background use is off", true},
  };
  settings(kCheapSettings);
  start_subjects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(&c - cases.data());
    stored(id, R"([{"role":"user","id":"u1","content":"what makes a reaction fast?"}])", c.session_model);
    // The case without consent stops before the engine, so no answer is queued for it.
    if (!c.answer.empty()) engine->enqueue({c.answer});
    // Empties the queue, so that the events checked below belong to this case alone.
    events->take(rt);
    schedule(id);
    if (!c.subject.empty()) {
      for (int i = 0; i < 1000 && !file(id).contains("subject"); ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(compact(file(id)["subject"]), c.subject);
      EXPECT_EQ(file(id)["subjectUsage"]["steps"].size(), 1u);
      std::vector<std::string> written = {"chats-changed", "record-changed"};
      // Exactly this pair, in this order: no turn runs here to add events of its own.
      EXPECT_EQ(events_until(2), written);
    } else {
      ASSERT_TRUE(logged(c.log));
      // A failed or refused inference leaves the record untouched, usage included.
      EXPECT_FALSE(file(id).contains("subject"));
      EXPECT_FALSE(file(id).contains("subjectUsage"));
      EXPECT_TRUE(events->take(rt).empty());
    }
    EXPECT_EQ(state().subjects->try_start(id), c.released);
  }
}

// The order is forced: the gate holds the model's answer, the learner's choice is stored
// meanwhile, and only then may the inference go on to its write.
TEST_F(SubjectingTest, TheLearnersChoiceWinsAndTheUsageIsStillWritten) {
  settings(kCheapSettings);
  start_subjects();
  stored("s1", R"([{"role":"user","id":"u1","content":"teach me torque"}])");
  testing::Gate gate;
  hold_at_start(gate);
  engine->enqueue({{text(std::string(kPhysicsAnswer))}});
  schedule("s1");
  // A recorded request shows that the inference has passed its check for an existing subject and
  // is waiting at the gate.
  for (int i = 0; i < 1000 && engine->requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  auto put = send("PUT", "/api/chats/s1/subject", R"({"discipline":"history"})");
  ASSERT_EQ(put.status, 200) << put.body;
  // Discards the events of the learner's own change, so the last check sees only what the
  // inference announces.
  events->take(rt);
  gate.open();
  ASSERT_TRUE(logged("inferred subject dropped: the learner chose one"));
  // The log line is written inside the update, before the record is saved, so seeing it does not
  // yet mean that the usage is in the file.
  for (int i = 0; i < 1000 && !file("s1").contains("subjectUsage"); ++i) std::this_thread::sleep_for(2ms);

  core::Json saved = file("s1");
  EXPECT_EQ(compact(saved["subject"]),
            R"({"discipline":"history","book":null,"level":null,"kind":"course","source":"user"})");
  EXPECT_EQ(saved["subjectUsage"]["model"], "scripted:scripted-model");
  EXPECT_TRUE(events->take(rt).empty()) << "a dropped subject announces nothing";
}

// The failed fetch leaves an empty list, so the input offers no books, and the id the model names
// all the same matches nothing and is stored as null.
TEST_F(SubjectingTest, WithTheBookListDownTheModelIsAskedWithoutBooks) {
  settings(kCheapSettings);
  books_down();
  start_subjects();
  stored("s1", R"([{"role":"user","id":"u1","content":"teach me torque"}])");
  engine->enqueue({{text(std::string(kPhysicsAnswer))}});
  schedule("s1");
  ASSERT_TRUE(logged("subject inference runs without the book list"));
  for (int i = 0; i < 1000 && !file("s1").contains("subject"); ++i) std::this_thread::sleep_for(2ms);

  EXPECT_EQ(compact(file("s1")["subject"]),
            R"({"discipline":"physics","book":null,"level":null,"kind":"course","source":"inferred"})");
  // No turn was started, so the inference's request is the only one and can be read at index 0.
  ASSERT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(engine->requests()[0].messages[0],
            engine::Message::user_text(agents::subjects::inference_input("teach me torque", {})));
}

// A turn fetches the list only when its session's subject names a book and
// no list at all is cached.
TEST_F(SubjectingTest, TheTurnWarmsAnEmptyCacheForASessionWithABook) {
  // No model settings are needed, because the warm-up asks no model and passes no admission.
  start_subjects();
  const std::string book = R"("subject":{"discipline":"physics","book":"osbooks-college-physics","level":null,"kind":"course","source":"user"})";
  stored("plain", R"([])");
  stored("booked", R"([])", book);
  state().follow_ups->warm_books(record("plain"));
  EXPECT_FALSE(state().subjects->cache->has_list());
  // A session without a subject must not reach the network at all.
  EXPECT_TRUE(hosts.requests().empty());

  state().follow_ups->warm_books(record("booked"));
  // The fetch runs in a task of its own, so the cache fills some time after the call returns.
  for (int i = 0; i < 1000 && !state().subjects->cache->has_list(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(state().subjects->cache->title("osbooks-college-physics"), "College Physics");
  // Remembers the count instead of assuming how many requests one fetch makes.
  const auto fetched = hosts.requests().size();
  state().follow_ups->warm_books(record("booked"));
  // Gives a wrongly started fetch time to show up, since there is no task to wait for.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hosts.requests().size(), fetched);
}

}  // namespace
}  // namespace veltrani::api
