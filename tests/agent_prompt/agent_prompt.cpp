// Prints the tutor that agent assembly builds for a session file: its kind,
// job tools, tools in the order the engine is offered them, the number of
// known citations, and the whole system prompt.
//
//   agent-prompt <session.json> [--settings settings.json]
//                [--engine provider:model] [--text-only]
//
// The core's services are stood in for: an attachments folder, a textbook
// client that is never called and a knowledge map that is empty, so every
// tool a real core would offer is listed. Nothing is read but the two files.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "agents/tools/graphmap.h"
#include "store/settings/settings.h"
#include "tools/openstax/client.h"

namespace {

using namespace veltrani;

class EmptyMap final : public agents::GraphMapSource {
 public:
  std::expected<std::vector<agents::SessionSummary>, std::string> sessions() const override { return {}; }
  std::expected<std::optional<std::vector<agents::PropositionRow>>, std::string> propositions(
      std::string_view) const override {
    return std::nullopt;
  }
  std::expected<std::vector<agents::PropositionRow>, std::string> find(std::string_view) const override { return {}; }
};

std::optional<core::Json> read_json(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "agent-prompt: cannot open %s\n", path);
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto doc = core::parse_json(text.str());
  if (!doc) {
    std::fprintf(stderr, "agent-prompt: %s: %s\n", path, doc.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*doc);
}

int usage() {
  std::fprintf(stderr,
               "usage: agent-prompt <session.json> [--settings settings.json] [--engine provider:model] "
               "[--text-only]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* session_path = argv[1];
  std::optional<core::Json> settings_doc;
  engine::EngineIdentity identity{"anthropic-api", "claude-sonnet", "Claude"};
  bool images = true;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--settings" && i + 1 < argc) {
      settings_doc = read_json(argv[++i]);
      if (!settings_doc) return 1;
    } else if (arg == "--engine" && i + 1 < argc) {
      const std::string_view spec = argv[++i];
      const std::size_t colon = spec.find(':');
      if (colon == std::string_view::npos) return usage();
      identity.provider = std::string(spec.substr(0, colon));
      identity.model = std::string(spec.substr(colon + 1));
    } else if (arg == "--text-only") {
      images = false;
    } else {
      return usage();
    }
  }
  auto doc = read_json(session_path);
  if (!doc) return 1;
  auto record = store::SessionRecord::from_json(std::move(*doc));
  if (!record) {
    std::fprintf(stderr, "agent-prompt: %s: %s\n", session_path, record.error().c_str());
    return 1;
  }
  const store::ResolvedSettings settings = store::settings::resolve(settings_doc);

  agents::AgentHooks hooks;
  hooks.attachments_root = "/attachments";
  tools::openstax::ClientSettings nowhere;
  nowhere.api_base = nowhere.raw_base = "http://127.0.0.1:9";
  hooks.openstax = tools::openstax::OpenStaxClient::build(nowhere);
  hooks.map_source = std::make_shared<EmptyMap>();

  const agents::turn::BuiltAgent agent =
      agents::build_agent(agents::AgentContext{*record, settings, hooks, identity, images});
  std::cout << "kind: " << agents::turn::name(agent.kind) << "\n";
  std::cout << "jobs:";
  for (auto name : agent.jobs.names()) std::cout << " " << name;
  std::cout << "\ntools:";
  for (auto name : agent.tools.names()) std::cout << " " << name;
  std::cout << "\nknown citations: " << agent.citations.size() << "\n";
  std::cout << "---- system prompt, " << agent.system.size() << " bytes ----\n" << agent.system << "\n";
  return 0;
}
