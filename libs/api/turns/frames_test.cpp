// Turn frames: numbering, partials, replay to late readers, lagging
// readers, and numbering under many concurrent pushers.
#include "api/turns/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using Json = core::Json;

// One string per frame, such as "3:message-update", lets a single vector comparison check number,
// event and order together.
std::string summary(const Frame& f) { return std::to_string(f->seq) + ":" + f->event; }

std::vector<std::string> summaries(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(summary(f));
  return out;
}

store::StoredMessage stored(std::string_view json) { return store::StoredMessage::from_json(core::parse_json(json).value()); }

// Reads frames through a FrameReader until "done" (or `limit` frames).
std::vector<Frame> read_all(rt::Runtime& rt, FrameReader& reader, std::size_t limit = SIZE_MAX) {
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps its
  // parameters in its own frame but not the closure's captures. The reader is held by reference,
  // which is fine since block_on finishes the task before this function returns.
  auto body = [](FrameReader& r, std::size_t limit) -> rt::Task<std::vector<Frame>> {
    std::vector<Frame> out;
    // Nobody cancels this token, so an empty result from next means the stream is over.
    rt::CancellationToken never;
    while (out.size() < limit) {
      auto frame = co_await r.next(never);
      if (!frame) break;
      out.push_back(std::move(*frame));
    }
    co_return out;
  };
  return rt.block_on(body(reader, limit));
}

// Traced: start is 1, the first flush publishes "Hello" as 2, and the second flush has nothing
// new. The thinking delta changes the partial, so context_window publishes it as 3 and itself
// takes 4. The rest runs from 5 to 9. Partial 2 was replaced by 3, which is why the replay has a
// gap in its numbers.
TEST(TurnFrames, NumbersEveryFrameAndPublishesThePartialBeforeTheSettledFrameAfterIt) {
  auto h = TurnHandle::create("chat_a");
  h->start();
  h->text_delta("Hel");
  h->text_delta("lo");
  h->flush_partial();
  h->flush_partial();  // nothing new: no frame
  h->thinking_delta("hmm");
  h->context_window(200000);  // the changed partial goes first
  h->end(TurnEndKind::Completed, std::nullopt);
  h->push_error("boom");
  h->push_reconnect_required("claude");
  h->end(TurnEndKind::Failed, engine::FailureKind::RateLimited);
  h->push_settled("done", Json::object());

  // Attaching still works after "done"; the handle keeps its settled frames.
  auto attached = h->attach();
  // Partials are not kept, only the latest one.
  EXPECT_EQ(summaries(attached.replay),
            (std::vector<std::string>{"1:turn-start", "3:message-update", "4:context-window", "5:turn-finished",
                                      "6:error", "7:reconnect-required", "8:turn-finished", "9:done"}));
  EXPECT_EQ(attached.highest, 9u);
  const auto& r = attached.replay;
  // A partial carries the whole text so far, with "Hel" and "lo" joined, and puts thinking ahead
  // of text even though the thinking arrived later.
  EXPECT_EQ(core::dump_compact(r[1]->data).value(),
            R"({"message":{"role":"assistant","streaming":true,"content":[{"type":"thinking","text":"hmm"},)"
            R"({"type":"text","text":"Hello"}]}})");
  EXPECT_EQ(core::dump_compact(r[2]->data).value(), R"({"contextWindow":200000})");
  // An end without a failure kind has no "reason" member at all, rather than a null one; compare
  // the failed end below.
  EXPECT_EQ(core::dump_compact(r[3]->data).value(), R"({"end":"completed"})");
  EXPECT_EQ(core::dump_compact(r[4]->data).value(), R"({"errorText":"boom"})");
  EXPECT_EQ(core::dump_compact(r[5]->data).value(), R"({"provider":"claude"})");
  EXPECT_EQ(core::dump_compact(r[6]->data).value(), R"({"end":"failed","reason":"rate_limited"})");
}

// The wire names are not the enumerator names: ServerError becomes "overloaded" and Rejected
// becomes "invalid_request", so each mapping is pinned.
TEST(TurnFrames, EndReasonsFollowTheFailureKinds) {
  const std::vector<std::pair<engine::FailureKind, std::string_view>> cases = {
      {engine::FailureKind::Aborted, "aborted"},        {engine::FailureKind::Auth, "auth_failed"},
      {engine::FailureKind::RateLimited, "rate_limited"}, {engine::FailureKind::ServerError, "overloaded"},
      {engine::FailureKind::Rejected, "invalid_request"}, {engine::FailureKind::Other, "error"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(end_reason_name(kind), name);
  EXPECT_EQ(end_kind_name(TurnEndKind::Question), "question");
}

TEST(TurnFrames, PartialSnapshotsHoldOnlyTheTextsThatStreamed) {
  struct Case {
    std::string thinking, text, content;
  };
  const std::vector<Case> cases = {
      {"why", "", R"([{"type":"thinking","text":"why"}])"},
      {"", "so", R"([{"type":"text","text":"so"}])"},
  };
  for (const auto& c : cases) {
    // A new handle for each case starts the numbering afresh, so the partial must be frame 1.
    auto h = TurnHandle::create("chat_a");
    if (!c.thinking.empty()) h->thinking_delta(c.thinking);
    if (!c.text.empty()) h->text_delta(c.text);
    h->flush_partial();
    auto replay = h->attach().replay;
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_EQ(replay[0]->seq, 1u);
    EXPECT_EQ(core::dump_compact(replay[0]->data["message"]["content"]).value(), c.content);
  }
}

// The finished reply absorbs the unflushed partial instead of publishing it, so frame 1 is the
// message and not a message-update. The user message absorbs nothing: the pending "x" goes out
// first as 2, then the message as 3.
TEST(TurnFrames, AFinishedReplyEndsThePartialAndGoesOutWithoutTheModelAnswer) {
  auto h = TurnHandle::create("chat_a");
  h->text_delta("Answer this");
  h->finished_message(stored(R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Answer this"},
      {"type":"toolCall","id":"c1","name":"open_response","arguments":{"prompt":"Why?","modelAnswer":"secret"}}]})"));
  h->flush_partial();  // the partial was taken over by the message: nothing
  h->text_delta("x");
  h->finished_message(stored(R"({"role":"user","id":"u1","content":"hi"})"));  // not a reply: the partial stays

  auto attached = h->attach();
  EXPECT_EQ(summaries(attached.replay), (std::vector<std::string>{"1:message", "2:message-update", "3:message"}));
  const std::string sent = core::dump_compact(attached.replay[0]->data).value();
  // Only the answer is stripped from the tool call's arguments; the prompt must survive, as the
  // next check shows.
  EXPECT_EQ(sent.find("secret"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"prompt\":\"Why?\""), std::string::npos) << sent;
}

// A reader joining in mid-stream must see the text so far, yet attaching may not use up a number.
// The snapshot therefore goes in front as 0 while highest stays 1, the last number really given
// out.
TEST(TurnFrames, AttachSynthesizesAnUnpublishedPartialAsFrameZero) {
  auto h = TurnHandle::create("chat_a");
  auto empty = h->attach();
  EXPECT_TRUE(empty.replay.empty());
  EXPECT_EQ(empty.highest, 0u);

  h->start();
  h->text_delta("so far");
  auto attached = h->attach();
  EXPECT_EQ(summaries(attached.replay), (std::vector<std::string>{"0:message-update", "1:turn-start"}));
  EXPECT_EQ(attached.highest, 1u);
  // The counter did not move and the partial is still to be published.
  h->flush_partial();
  // Once published, the same partial takes the real number 2 and moves to its place behind
  // turn-start.
  EXPECT_EQ(summaries(h->attach().replay), (std::vector<std::string>{"1:turn-start", "2:message-update"}));
}

// Both readers are drained only after all the pushes, so the difference in what they get comes
// from when they were constructed. The early one receives partials 2 and 3 as they were published;
// the late one starts from a replay of 1, 3 and 4 and then shares 5 to 7.
TEST(TurnFrames, ALateReaderGetsExactlyWhatItMissedThenTheLiveFrames) {
  rt::Runtime rt(2, 1);
  auto h = TurnHandle::create("chat_a");
  FrameReader early(h);
  h->start();
  h->text_delta("a");
  h->flush_partial();
  h->text_delta("b");
  h->flush_partial();
  h->context_window(1000);

  FrameReader late(h);  // after two partials: only the latest is replayed
  h->text_delta("c");
  // The error publishes the pending "c" first, so the partial becomes 5 and the error 6.
  h->push_error("e");
  h->push_settled("done", Json::object());
  // "done" closes the numbering: a later push leaves no frame for any reader.
  h->push_settled("ignored-after-done", Json::object());

  EXPECT_EQ(summaries(read_all(rt, early)),
            (std::vector<std::string>{"1:turn-start", "2:message-update", "3:message-update", "4:context-window",
                                      "5:message-update", "6:error", "7:done"}));
  EXPECT_EQ(summaries(read_all(rt, late)), (std::vector<std::string>{"1:turn-start", "3:message-update",
                                                                      "4:context-window", "5:message-update",
                                                                      "6:error", "7:done"}));
}

TEST(TurnFrames, AReaderThatFellBehindTakesAFreshSnapshotAndStillReachesDone) {
  rt::Runtime rt(2, 1);
  auto h = TurnHandle::create("chat_a");
  FrameReader reader(h);
  // The settled frames alone come to twice the broadcast capacity, and all are pushed before the
  // first read, so the reader is certain to have lagged.
  const std::size_t total = TurnHandle::kBroadcastCapacity * 2;
  for (std::size_t i = 0; i < total; ++i) {
    h->text_delta("x");  // partials in between are lost to the lag, not settled frames
    // The loop index travels as the payload, so a lost, repeated or swapped frame shows up as a
    // mismatch in the last loop.
    h->push_settled("context-window", {{"contextWindow", i}});
  }
  h->push_settled("done", Json::object());

  auto frames = read_all(rt, reader);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()->event, "done");
  std::vector<std::uint64_t> windows;
  std::uint64_t last = 0;
  for (const auto& f : frames) {
    // Numbers must rise strictly but may skip, since partials that were overtaken are not resent.
    EXPECT_GT(f->seq, last);
    last = f->seq;
    if (f->event == "context-window") windows.push_back(f->data["contextWindow"].get<std::uint64_t>());
  }
  // An assertion, not an expectation: the loop below indexes up to total.
  ASSERT_EQ(windows.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(windows[i], i);
}

// Many tasks push at once while readers join at any time: every reader
// sees every settled frame once, in number order, and ends with "done".
TEST(TurnFramesConcurrency, ConcurrentPushersAndReadersNeverLoseRepeatOrReorderAFrame) {
  rt::Runtime rt(4, 1);
  auto h = TurnHandle::create("chat_a");
  constexpr int kPushers = 8;
  constexpr int kPerPusher = 300;
  constexpr int kReaders = 6;

  // The reader is built inside the coroutine, so it attaches when the task runs and not when the
  // thread is created. The shared pointer passed by value keeps the handle alive for the task.
  auto read = [](std::shared_ptr<TurnHandle> h) -> rt::Task<std::vector<Frame>> {
    FrameReader reader(std::move(h));
    std::vector<Frame> out;
    rt::CancellationToken never;
    while (auto frame = co_await reader.next(never)) out.push_back(std::move(*frame));
    co_return out;
  };
  std::vector<std::future<std::vector<Frame>>> readers;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  // Sized once and never grown, because the threads refer to its elements.
  std::vector<std::promise<std::vector<Frame>>> promises(kReaders);
  for (auto& p : promises) readers.push_back(p.get_future());
  for (int r = 0; r < kReaders; ++r) {
    // Reader r waits for r * 8 * 300 / 6 = r * 400 settled pushes: reader 0 joins at once, reader
    // 5 after 2000 of the 2400.
    threads.emplace_back([&, r] {
      while (started.load() < r * kPushers * kPerPusher / kReaders) std::this_thread::yield();
      promises[r].set_value(rt.block_on(read(h)));
    });
  }
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) {
        // Different strides mix the cases: at i = 15 a delta, a flush and a settled push follow
        // each other, at i = 3 the settled push meets an unflushed delta.
        if (i % 3 == 0) h->text_delta("t");
        if (i % 5 == 0) h->flush_partial();
        h->push_settled("error", {{"errorText", std::to_string(p) + "/" + std::to_string(i)}});
        started.fetch_add(1);
      }
    });
  }
  // Pushes after "done" are ignored, so all pushers must finish before it is sent. The readers are
  // joined afterwards, since "done" is what ends them.
  for (auto& t : pushers) t.join();
  h->push_settled("done", Json::object());
  for (auto& t : threads) t.join();

  // The handle's own replay is the reference. Partials are left out of the comparison because
  // which of them a reader sees depends on when it joined.
  auto all = h->attach().replay;
  std::vector<std::string> settled;
  for (const auto& f : all) {
    if (f->event != "message-update") settled.push_back(summary(f));
  }
  // 8 * 300 errors plus "done" make 2401.
  ASSERT_EQ(settled.size(), kPushers * kPerPusher + 1u);
  for (auto& future : readers) {
    auto frames = future.get();
    std::vector<std::string> seen;
    std::uint64_t last = 0;
    bool first = true;
    for (const auto& f : frames) {
      // Frame 0, the partial synthesized on attaching, is allowed only in first place; last then
      // stays 0, so the next frame must be at least 1.
      if (!(first && f->seq == 0)) {
        EXPECT_GT(f->seq, last);
        last = f->seq;
      }
      first = false;
      if (f->event != "message-update") seen.push_back(summary(f));
    }
    // The summaries include the numbers, so equality rules out loss, repetition and reordering at
    // once.
    EXPECT_EQ(seen, settled);
  }
}

}  // namespace
}  // namespace veltrani::api
