// Tests of whole chat turns over HTTP: a core whose every engine is one
// scripted engine, session files written in place, server-sent events read
// off the wire, and a gate with which a test holds the engine at a turn's
// start while it acts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/testing/chats_fixture.h"
#include "api/turns/follow_ups.h"
#include "fakes/scripted_engine.h"

namespace veltrani::api::testing {

// Every provider is usable and every engine is the one scripted engine.
class ScriptedProvider final : public agents::EngineProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<fakes::ScriptedEngine> engine) : engine_(std::move(engine)) {}
  bool key_present(std::string_view) const override { return true; }
  std::expected<agents::slots::EngineHandle, std::string> build(const agents::slots::ModelSpec&) const override {
    return engine_;
  }
  std::expected<agents::slots::EngineHandle, std::string> build_conversation(
      const agents::slots::ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<agents::CatalogModel> catalog() const override { return {}; }

 private:
  std::shared_ptr<fakes::ScriptedEngine> engine_;
};

// Closed until opened; a closed gate holds whoever waits on it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct SseEvent {
  std::string name;
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The events of a server-sent event body, in order (comments left out).
inline std::vector<SseEvent> sse_events(std::string_view body) {
  std::vector<SseEvent> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find("\n\n", pos);
    if (end == std::string_view::npos) break;
    std::string_view block = body.substr(pos, end - pos);
    pos = end + 2;
    SseEvent event;
    while (!block.empty()) {
      auto eol = block.find('\n');
      std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
    }
    if (!event.name.empty()) out.push_back(std::move(event));
  }
  return out;
}

inline std::vector<std::string> names(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

inline engine::EngineEvent text(std::string t) { return engine::event::TextDelta{std::move(t)}; }

class ChatTurnFixture : public ChatsFixture {
 protected:
  ChatTurnFixture() : engine(std::make_shared<fakes::ScriptedEngine>(rt.executor())) {}

  void start_core(std::shared_ptr<TurnFollowUps> follow_ups = nullptr) {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::make_shared<ScriptedProvider>(engine);
    config.follow_ups = std::move(follow_ups);
    config.openstax = offline_textbooks();
    served.emplace(rt, std::move(config));
    events.emplace(served->state().events);
  }

  // A session of the scripted model with these messages (a JSON array).
  void session(std::string_view id, std::string_view messages, std::string_view kind = "") {
    std::string text = R"({"id":")" + std::string(id) +
                       R"(","title":"t","createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)";
    if (!kind.empty()) text += R"("kind":")" + std::string(kind) + R"(",)";
    text += R"("settings":{"model":{"provider":"scripted","id":"scripted-model"}},"messages":)" +
            std::string(messages) + "}";
    put_session(id, text);
  }

  Reply post_input(std::string_view id, std::string_view input, std::string_view extra = "") {
    std::string body = R"({"chatId":")" + std::string(id) + R"(","input":)" + std::string(input);
    if (!extra.empty()) body += "," + std::string(extra);
    return send("POST", "/api/chat", body + "}");
  }

  // The turn stream read to its end.
  std::vector<SseEvent> stream(std::string_view id) {
    auto reply = send("GET", "/api/chats/" + std::string(id) + "/stream");
    return sse_events(reply.body);
  }

  // A stream opened now, its reply read later.
  std::unique_ptr<Connection> open_stream(std::string_view id) {
    auto c = std::make_unique<Connection>(served->port());
    c->send(encode({"GET", "/api/chats/" + std::string(id) + "/stream", {{"authorization", served->bearer()}}, {}}));
    return c;
  }
  static std::vector<SseEvent> finish(Connection& c) {
    c.read_to_close();
    return sse_events(parse_reply(c.received()).body);
  }

  core::Json file(std::string_view id) {
    return core::parse_json(read_file(data.path() / "chats" / (std::string(id) + ".json"))).value();
  }
  // The ids of the session's messages on disk, in order.
  std::vector<std::string> message_ids(std::string_view id) {
    std::vector<std::string> out;
    core::Json record = file(id);
    for (const auto& m : record["messages"]) out.push_back(m.value("id", ""));
    return out;
  }

  // Holds the engine at the start of its next turn until `gate` opens.
  void hold_at_start(Gate& gate, std::size_t turn = 0) {
    engine->on_turn_start([&gate, turn](std::size_t n) {
      if (n == turn) gate.wait();
    });
  }

  // Waits until the session's turn has been unregistered.
  void wait_idle(std::string_view id) {
    for (int i = 0; i < 1000 && state().turns.busy(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::shared_ptr<fakes::ScriptedEngine> engine;
};

}  // namespace veltrani::api::testing
