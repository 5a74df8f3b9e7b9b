// The session routes' tests: a core served on a loopback port over a
// temporary data folder, requests with the launch token, session files
// written in place, and an engine provider whose catalog a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"
#include "tools/openstax/client.h"

namespace veltrani::api::testing {

// Lists the rows it is given; every provider is usable; builds nothing.
class CatalogProvider final : public agents::EngineProvider {
 public:
  explicit CatalogProvider(std::vector<agents::CatalogModel> rows) : rows_(std::move(rows)) {}
  bool key_present(std::string_view) const override { return true; }
  std::expected<agents::slots::EngineHandle, std::string> build(const agents::slots::ModelSpec&) const override {
    return std::unexpected("no engines in this test");
  }
  std::expected<agents::slots::EngineHandle, std::string> build_conversation(
      const agents::slots::ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<agents::CatalogModel> catalog() const override { return rows_; }

 private:
  std::vector<agents::CatalogModel> rows_;
};

// A textbook client whose hosts refuse every connection, so that no test
// reaches the real textbook service.
inline std::shared_ptr<const tools::openstax::OpenStaxClient> offline_textbooks() {
  return tools::openstax::OpenStaxClient::build({"http://127.0.0.1:9", "http://127.0.0.1:9", std::nullopt, std::nullopt,
                                                 std::nullopt});
}

class ChatsFixture : public ::testing::Test {
 protected:
  ChatsFixture() { ::unsetenv("ANTHROPIC_API_KEY"); }
  // More than one blocking thread lets route work of different requests
  // overlap, for tests of what they do to each other.
  explicit ChatsFixture(std::size_t blocking_threads) : rt{2, blocking_threads} { ::unsetenv("ANTHROPIC_API_KEY"); }
  ~ChatsFixture() override {
    events.reset();
    served.reset();
  }

  // `adjust` changes the configuration last.
  void start(std::shared_ptr<agents::EngineProvider> provider = nullptr,
             const std::function<void(ServerConfig&)>& adjust = nullptr) {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::move(provider);
    config.openstax = offline_textbooks();
    if (adjust) adjust(config);
    served.emplace(rt, std::move(config));
    events.emplace(served->state().events);
  }

  AppState& state() { return served->state(); }

  Reply send(std::string method, std::string target, std::string body = "") {
    RequestSpec spec{std::move(method), std::move(target), {{"authorization", served->bearer()}}, std::move(body)};
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", "application/json");
    return request(served->port(), spec);
  }

  static core::Json json(const Reply& reply) {
    auto parsed = core::parse_json(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? std::move(*parsed) : core::Json();
  }
  static std::string compact(const core::Json& value) { return core::dump_compact(value).value(); }

  // A session file written as it stands; `json` must hold its "id".
  void put_session(std::string_view id, std::string_view json) {
    write_file(data.path() / "chats" / (std::string(id) + ".json"), json);
  }
  void settings(std::string_view json) { write_file(data.path() / "settings.json", json); }

  rt::Runtime rt{2, 1};
  TempDir data;
  std::optional<Served> served;
  std::optional<EventTap> events;
};

}  // namespace veltrani::api::testing
