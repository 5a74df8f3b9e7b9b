// Tests of the map routes: the review fixture's core (a clock the test
// sets, a fixed day zone, the map written through the graph store), served
// with an engine provider whose catalog the test chooses and under which
// the provider "keyless" has no key; every engine it builds is the one
// scripted engine.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/testing/review_fixture.h"
#include "store/graph/sources.h"

namespace veltrani::api::testing {

class MapProvider final : public agents::EngineProvider {
 public:
  explicit MapProvider(std::shared_ptr<fakes::ScriptedEngine> engine) : engine_(std::move(engine)) {}
  bool key_present(std::string_view provider) const override { return provider != "keyless"; }
  std::expected<agents::slots::EngineHandle, std::string> build(const agents::slots::ModelSpec&) const override {
    return engine_;
  }
  std::expected<agents::slots::EngineHandle, std::string> build_conversation(
      const agents::slots::ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<agents::CatalogModel> catalog() const override { return rows; }

  std::vector<agents::CatalogModel> rows;

 private:
  std::shared_ptr<fakes::ScriptedEngine> engine_;
};

class GraphFixture : public ReviewFixture {
 protected:
  void start_map() {
    auto config = ServerConfig::create(data.path());
    config.engine_provider = provider;
    config.clock = clock;
    config.day_zone = std::make_shared<store::testing::FixedZone>(0);
    config.auto_titles = false;
    config.auto_subjects = false;
    served.emplace(rt, std::move(config));
  }

  Reply put(std::string target, std::string body) { return send("PUT", std::move(target), std::move(body)); }

  // A node with one provenance point per chat (message "m1").
  void node(std::string id, std::vector<std::string> chats = {}) {
    nodes({NodeSpec{std::move(id), std::move(chats), std::nullopt, std::nullopt, {}, "m1"}});
  }
  // The session `id` titled `title`, with one reply.
  void titled_session(std::string_view id, std::string_view title) {
    put_session(id, R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
                        R"(","createdAt":"2025-03-01T00:00:00.000Z","updatedAt":"2025-03-01T00:00:00.000Z",)"
                        R"("messages":[{"role":"assistant","id":"m1","content":[{"type":"text","text":"Hi."}]}]})");
  }
  void sources(const std::vector<store::SourceEntry>& entries) {
    store::SourcesDoc doc;
    for (const auto& e : entries) doc.entries.emplace(e.id, e);
    write_file(data.path() / "graph" / "sources.json", core::dump_compact(store::to_json(doc)).value());
  }
  core::Json map() {
    auto r = send("GET", "/api/graph");
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }

  std::shared_ptr<MapProvider> provider = std::make_shared<MapProvider>(engine);
};

}  // namespace veltrani::api::testing
