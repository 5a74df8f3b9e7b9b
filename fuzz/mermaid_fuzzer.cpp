// The tutor's Mermaid plan: a text gives a tree or problems, never both,
// and an accepted tree reads back from its JSON form as itself.
#include "agents/plan/mermaid.h"
#include "agents/plan/tree.h"
#include "fuzz_support.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plan = agents::parse_plan(fuzz::as_text(data, size), 1);
  if (!plan) {
    fuzz::check(!plan.error().empty(), "a refused plan without a problem");
    return 0;
  }
  auto back = agents::PlanTree::from_value(plan->to_value());
  fuzz::check(back.has_value() && *back == *plan, "a plan changed through its JSON form");
  return 0;
}
