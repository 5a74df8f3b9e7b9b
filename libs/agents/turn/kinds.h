// The two small records that describe a tutor before it runs: which kind of
// agent it is, and which background job tools it holds. Agent assembly fills
// them; the turn loop, the prompts and the traces read them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace veltrani::agents::turn {

enum class AgentKind : std::uint8_t { Prober, Teacher, Practice };

// "Prober", "Teacher", "Practice".
std::string_view name(AgentKind kind);

// Whether the agent holds the background job tool of each kind.
struct JobToolSet {
  bool research = false;
  bool demo = false;
  bool visual = false;
  bool pdf = false;

  bool any() const { return research || demo || visual || pdf; }
  // The set tools' names in backticks, in the order research, demo, visual, pdf.
  std::vector<std::string_view> names() const;

  friend bool operator==(const JobToolSet&, const JobToolSet&) = default;
};

}  // namespace veltrani::agents::turn
