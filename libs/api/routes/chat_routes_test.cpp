// The event streams and the routes that act on a session beside its input
// (dismissal, artifact preference), over HTTP with turns registered by hand.
#include <gtest/gtest.h>

#include "api/routes/stream.h"
#include "api/state.h"
#include "api/testing/chats_fixture.h"

namespace veltrani::api {
namespace {

using testing::Connection;

// Drives the served API over real connections and checks the frames of its event streams, the
// replies of the session routes and what those routes leave in the session file. Tests of a
// running turn register it themselves and push its frames while other connections read. A reader
// is collected by reading until the server closes, so the turn must have pushed its "done" frame
// first.
struct Sse {
  std::string name;
  std::string data;
  friend bool operator==(const Sse&, const Sse&) = default;
};

// A frame counts only once its blank line has come, so an unfinished tail is dropped. Both "event:
// " and "\ndata: " are 7 bytes long: in "event: done\ndata: {}" the first line ends at 11, the
// name is the 4 bytes from 7, and the data starts at 18.
std::vector<Sse> sse_events(std::string_view body) {
  std::vector<Sse> out;
  std::size_t pos = 0;
  for (auto end = body.find("\n\n", pos); end != std::string_view::npos; end = body.find("\n\n", pos)) {
    std::string_view block = body.substr(pos, end - pos);
    // Moves on before the check below, as its continue would otherwise find the same block again
    // for ever.
    pos = end + 2;
    auto eol = block.find('\n');
    if (!block.starts_with("event: ") || eol == std::string_view::npos) continue;
    out.push_back({std::string(block.substr(7, eol - 7)), std::string(block.substr(eol + 7))});
  }
  return out;
}

// A learner message and the demo marker share the id art_d, so a lookup by id alone would stop at
// the wrong one. q1 is an open question but not a problem. The fixed updatedAt lets tests see
// whether a route changed it.
constexpr std::string_view kSession = R"({"id":"c1","title":"t","createdAt":"2024-01-01T00:00:00.000Z",
  "updatedAt":"2024-01-01T00:00:00.000Z","messages":[
  {"role":"user","id":"u1","content":"quiz me"},
  {"role":"custom","id":"art_r","customType":"subagent-steer","content":"","display":true,"details":{"kind":"research"}},
  {"role":"user","id":"art_d","content":"a learner message sharing the marker's id"},
  {"role":"custom","id":"art_d","customType":"subagent-steer","content":"","display":true,"details":{"kind":"demo","jobId":"j"}},
  {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}}],"stopReason":"toolUse"}]})";

class ChatRoutesTest : public testing::ChatsFixture {
 protected:
  void SetUp() override {
    start();
    put_session("c1", kSession);
  }
  testing::Reply post(std::string_view path, std::string_view body) {
    return send("POST", "/api/chats/c1/" + std::string(path), std::string(body));
  }
  std::string file() { return testing::read_file(data.path() / "chats" / "c1.json"); }
  // Returns once the request is sent, without waiting for a reply, so that a test can push frames
  // while the stream is open.
  std::unique_ptr<Connection> open(std::string_view target) {
    auto c = std::make_unique<Connection>(served->port());
    c->send(testing::encode({"GET", std::string(target), {{"authorization", served->bearer()}}, {}}));
    return c;
  }
  static std::vector<Sse> finish(Connection& c) {
    c.read_to_close();
    return sse_events(testing::parse_reply(c.received()).body);
  }
};

TEST_F(ChatRoutesTest, AnIdleSessionsStreamSaysSoAtOnceWithItsNotice) {
  auto idle = send("GET", "/api/chats/c1/stream");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.header("content-type"), "text/event-stream");
  EXPECT_EQ(idle.header("cache-control"), "no-cache");
  EXPECT_EQ(idle.body, "event: turn-settled\ndata: {}\n\nevent: done\ndata: {}\n\n");

  state().turns.set_notice("c1", "the reply could not be saved");
  EXPECT_EQ(sse_events(send("GET", "/api/chats/c1/stream").body),
            (std::vector<Sse>{{"error", R"({"errorText":"the reply could not be saved"})"},
                              {"turn-settled", "{}"},
                              {"done", "{}"}}));
  auto unknown = send("GET", "/api/chats/nope/stream");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown session","code":"not_found"})");
}

TEST_F(ChatRoutesTest, EveryReaderOfARunningTurnGetsEachFrameOnceInOrder) {
  auto handle = state().turns.try_register("c1");
  ASSERT_TRUE(handle);
  handle->start();
  // Waiting for turn-start proves that this reader is attached before the first delta, so it must
  // see both partials live.
  auto early = open("/api/chats/c1/stream");
  early->read_until("event: turn-start");
  handle->text_delta("Hel");
  handle->flush_partial();
  handle->text_delta("lo");
  handle->flush_partial();
  auto late = open("/api/chats/c1/stream");
  // The late reader must have its replay before more frames are pushed; otherwise it could get
  // them all from the kept ones, and the step from replay to live would go untested.
  late->read_until("event: message-update");
  handle->context_window(200000);
  handle->end(TurnEndKind::Completed, std::nullopt);
  handle->push_settled("done", core::Json::object());

  auto first = finish(*early);
  auto second = finish(*late);
  std::vector<std::string> names;
  for (const auto& e : first) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"turn-start", "message-update", "message-update", "context-window",
                                             "turn-finished", "done"}));
  EXPECT_EQ(first.back(), (Sse{"done", "{}"}));
  // The late reader replays the kept frames (the newest partial only), then
  // goes on live without repeating one.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0].name, "turn-start");
  EXPECT_NE(second[1].data.find("Hello"), std::string::npos);
  // The early reader has six frames and the late one five, for it missed the "Hel" partial. Past
  // the partials, from index 3 in one and 2 in the other, both hold context-window, turn-finished
  // and done.
  EXPECT_EQ((std::vector<Sse>(second.begin() + 2, second.end())), (std::vector<Sse>(first.begin() + 3, first.end())));
  // A stream opened after "done" but before the slot is released replays
  // the whole turn and ends.
  EXPECT_EQ(sse_events(send("GET", "/api/chats/c1/stream").body).back().name, "done");
}

TEST_F(ChatRoutesTest, TheEventStreamForwardsEveryApplicationEvent) {
  auto c = open("/api/events");
  c->read_until("\r\n\r\n");
  // An event emitted before the stream listens could be missed, and the headers alone do not prove
  // that it does. So both events are sent again until the first shows up, with at most 100 waits
  // of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && c->received().find("chats-changed") == std::string::npos; ++i) {
    state().events.emit(AppEvent::chats_changed());
    state().events.emit(AppEvent::compaction_changed("c1", true));
    c->read_until("compaction-changed", std::chrono::milliseconds(50));
  }
  auto text = c->received();
  EXPECT_NE(text.find("event: chats-changed\ndata: {}\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(event: compaction-changed)" "\n" R"(data: {"chatId":"c1","running":true})"), std::string::npos)
      << text;
  EXPECT_EQ(stream::sse_event("x", core::Json::array({1, "a"})), "event: x\ndata: [1,\"a\"]\n\n");
}

TEST_F(ChatRoutesTest, ADismissalIsAppliedAtOnceOrParkedWhileATurnRuns) {
  struct Refused {
    std::string input;
    std::string error;
  };
  const Refused refusals[] = {
      {R"({"type":"dismiss","answer":{"dismissed":true}})", "dismiss.toolCallId is required"},
      {R"({"type":"dismiss","toolCallId":"q1"})", "dismiss.answer is required"},
      {R"({"type":"dismiss","toolCallId":"q1","answer":{"dismissed":false}})",
       "the target is not a dangling question, or the payload is not a dismissal"},
      {R"({"type":"dismiss","toolCallId":"zz","answer":{"dismissed":true}})",
       "the target is not a dangling question, or the payload is not a dismissal"},
      {R"({"type":"dismiss-problem"})", "dismiss.problemCallId is required"},
      {R"({"type":"dismiss-problem","problemCallId":"q1"})", "the target is not the active problem"},
      {R"({"type":"dismiss_problem","problemCallId":"q1"})", R"(unknown dismissal type \"dismiss_problem\")"},
      {"null", R"(unknown dismissal type \"\")"},
  };
  const std::string before = file();
  for (const auto& r : refusals) {
    auto reply = post("dismiss", R"({"input":)" + r.input + "}");
    EXPECT_EQ(reply.status, 400) << r.input;
    EXPECT_EQ(reply.body, R"({"error":")" + r.error + R"("})") << r.input;
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(post("dismiss", "{}").body, R"({"error":"unknown dismissal type \"\""})");

  // Holding the slot is enough to count as a running turn, without start(). The dismissal is then
  // parked even with a call id that names no question, so its target is not checked at this point.
  auto handle = state().turns.try_register("c1");
  auto parked = post("dismiss", R"({"input":{"type":"dismiss","toolCallId":"anything","answer":{"dismissed":true}}})");
  EXPECT_EQ(parked.status, 202);
  EXPECT_EQ(parked.body, R"({"ok":true,"parked":true})");
  EXPECT_EQ(state().turns.take_parked("c1").size(), 1u);
  // The slot must be free again, or the next dismissal would be parked too.
  state().turns.unregister("c1", *handle);
  // Clears the events so far, so the later check sees only those of the applied dismissal.
  events->take(rt);

  auto applied = post("dismiss", R"({"input":{"type":"dismiss","toolCallId":"q1","answer":{"dismissed":true}}})");
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.body, R"({"ok":true})");
  auto record = json(testing::Reply{200, {}, file(), {}});
  EXPECT_EQ(record["messages"].back()["toolCallId"], "q1");
  EXPECT_NE(record["updatedAt"], "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(events->take(rt), (std::vector<std::string>{"record-changed"}));
  // The unknown session is reported ahead of any fault in the body: the same empty body gets a 400
  // on c1.
  EXPECT_EQ(send("POST", "/api/chats/nope/dismiss", "{}").status, 404);
}

TEST_F(ChatRoutesTest, TheArtifactPreferenceIsSetOnADemoOrVisualResultOnly) {
  struct Case {
    std::string input;
    int status;
    std::string body;
  };
  // art_r and u1 both exist but are no demo or visual marker. The last row succeeds and leaves
  // inverted set to true for the request after the loop.
  const Case cases[] = {
      {R"({"inverted":true})", 400, R"({"error":"input.messageId is required"})"},
      {R"({"messageId":"art_d"})", 400, R"({"error":"input.inverted must be a boolean"})"},
      {R"({"messageId":"art_d","inverted":1})", 400, R"({"error":"input.inverted must be a boolean"})"},
      {R"({"messageId":"art_r","inverted":true})", 400, R"({"error":"the target message is not a demo/visual artifact"})"},
      {R"({"messageId":"u1","inverted":true})", 400, R"({"error":"the target message is not a demo/visual artifact"})"},
      {R"({"messageId":"art_d","inverted":true})", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto reply = post("artifact-ui", R"({"input":)" + c.input + "}");
    EXPECT_EQ(reply.status, c.status) << c.input;
    EXPECT_EQ(reply.body, c.body) << c.input;
  }
  EXPECT_EQ(post("artifact-ui", R"({"input":{"messageId":"art_d","inverted":false}})").status, 200);
  auto record = json(testing::Reply{200, {}, file(), {}});
  // Index 3 is the marker, not the learner message at index 2 with the same id. The second request
  // replaced the value and kept kind and jobId.
  EXPECT_EQ(compact(record["messages"][3]["details"]), R"({"kind":"demo","jobId":"j","inverted":false})");
  // Unlike a dismissal, a preference neither moves updatedAt nor raises an event.
  EXPECT_EQ(record["updatedAt"], "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(events->take(rt), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace veltrani::api
