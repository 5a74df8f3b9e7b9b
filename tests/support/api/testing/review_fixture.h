// Tests of the review routes: a core on a loopback port whose clock the
// test sets and whose day zone is fixed (UTC unless a test says otherwise),
// a knowledge map written through the graph store, and "review.json" read
// and written in place.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/testing/chat_fixture.h"
#include "api/testing/test_support.h"
#include "core/clock.h"
#include "store/graph/store.h"
#include "store/review/dates.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::api::testing {

// A clock the test moves; safe to read from the core's threads.
class TestClock final : public core::Clock {
 public:
  explicit TestClock(std::int64_t ms) : ms_(ms) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void set(std::int64_t ms) { ms_.store(ms); }
  std::int64_t ms() const { return ms_.load(); }

 private:
  std::atomic<std::int64_t> ms_;
};

// The event tap for review routes, whose own event is the usual marker:
// "settings-changed" marks "now" instead, which no review route announces.
class ReviewTap : public EventTap {
 public:
  explicit ReviewTap(EventBus& bus) : EventTap(bus, AppEvent::settings_changed()) {}
};

inline constexpr std::int64_t kDay = 86'400'000;
// 2025-03-05T12:00:00.000Z, a Wednesday noon.
inline constexpr std::int64_t kNoon = 1'741'176'000'000;

class ReviewFixture : public ChatTurnFixture {
 protected:
  void start_review(std::shared_ptr<const store::DayZone> zone = nullptr,
                    std::shared_ptr<TurnFollowUps> follow_ups = nullptr) {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::make_shared<ScriptedProvider>(engine);
    config.follow_ups = std::move(follow_ups);
    config.clock = clock;
    config.day_zone = zone ? std::move(zone) : std::make_shared<store::testing::FixedZone>(0);
    // The scripted turns here are the review's alone.
    config.auto_titles = false;
    config.auto_subjects = false;
    served.emplace(rt, std::move(config));
    tap.emplace(served->state().events);
  }
  ~ReviewFixture() override { tap.reset(); }

  store::GraphStore graph() const { return store::GraphStore(core::DataDir(data.path())); }

  struct NodeSpec {
    std::string id;
    std::vector<std::string> chats = {};
    std::optional<std::string> discipline = std::nullopt;
    std::optional<std::string> created_at = std::nullopt;
    std::string name = {};
    std::string message = {};  // the message id of every provenance point
  };
  void nodes(const std::vector<NodeSpec>& specs) {
    std::vector<store::NodeLine> lines;
    for (const auto& s : specs) {
      store::NodeLine line;
      line.id = s.id;
      line.name = s.name.empty() ? "name of " + s.id : s.name;
      line.statement = "statement of " + s.id;
      line.created_at = s.created_at;
      line.discipline = s.discipline;
      for (const auto& c : s.chats) line.provenance.push_back({c, s.message});
      lines.push_back(std::move(line));
    }
    ASSERT_TRUE(graph().append_node_lines(lines));
  }
  void chain(std::string id, std::vector<std::string> premises, std::string conclusion,
             store::Relation relation = store::Relation::Entails, std::optional<std::string> topic = std::nullopt) {
    store::ChainLine line;
    line.id = std::move(id);
    line.premises = std::move(premises);
    line.conclusion = std::move(conclusion);
    line.relation = relation;
    line.topic = std::move(topic);
    ASSERT_TRUE(graph().append_chain_lines(std::span<const store::ChainLine>(&line, 1)));
  }

  struct Highlight {
    std::string color;
    std::string quote;
    std::string at = "2025-03-01T00:00:00.000Z";
  };
  // A session whose one reply "m1" says `text`, highlighted as given, with
  // `subject` (a JSON object or null).
  void marked_session(std::string_view id, std::string_view text, const std::vector<Highlight>& highlights = {},
                      const core::Json& subject = nullptr) {
    core::Json annotations = core::Json::array();
    int n = 0;
    for (const auto& h : highlights) {
      annotations.push_back({{"id", "ann" + std::to_string(n++)},
                             {"kind", "highlight"},
                             {"color", h.color},
                             {"anchor",
                              {{"messageId", "m1"}, {"quote", h.quote}, {"prefix", ""}, {"suffix", ""}, {"start", 0},
                               {"end", 0}}},
                             {"createdAt", h.at}});
    }
    core::Json record = {
        {"id", id},
        {"title", "t"},
        {"subject", subject},
        {"createdAt", "2025-03-01T00:00:00.000Z"},
        {"updatedAt", "2025-03-01T00:00:00.000Z"},
        {"messages", core::Json::array({{{"role", "assistant"},
                                         {"id", "m1"},
                                         {"content", core::Json::array({{{"type", "text"}, {"text", text}}})}}})},
        {"annotations", annotations}};
    put_session(id, core::dump_compact(record).value());
  }
  static core::Json subject(std::string_view discipline, std::string_view kind = "course") {
    return {{"discipline", discipline}, {"book", nullptr}, {"level", nullptr}, {"kind", kind}, {"source", "user"}};
  }
  // The learner's strong slot is the scripted model.
  void strong_slot() { settings(R"({"models":{"strong":{"model":{"provider":"scripted","id":"scripted-model"}}}})"); }

  std::filesystem::path review_path() const { return data.path() / "review.json"; }
  std::string review_text() const { return read_file(review_path()); }
  core::Json review_json() const { return core::parse_json(review_text()).value(); }
  void put_review(std::string_view text) { write_file(review_path(), text); }

  // A tracked node in "review.json": strength and due time.
  static core::Json entry(int strength, std::int64_t due, std::string_view seeded = "existing") {
    return core::Json{{"strength", strength},   {"lastReviewed", nullptr}, {"nextDue", store::review::iso(due)},
                      {"seeded", seeded},       {"seededAt", store::review::iso(kNoon - 30 * kDay)},
                      {"history", core::Json::array()}};
  }
  // A seeded document holding `nodes` (id -> entry) and the given exams.
  void put_doc(const core::Json& nodes, const core::Json& exams = core::Json::array(),
               const core::Json& open = nullptr) {
    core::Json doc = {{"version", 1},
                      {"initializedAt", store::review::iso(kNoon - 30 * kDay)},
                      {"nodes", nodes},
                      {"exams", exams},
                      {"openSession", open}};
    put_review(core::dump_compact(doc).value());
  }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(kNoon);
  std::optional<ReviewTap> tap;
};

}  // namespace veltrani::api::testing
