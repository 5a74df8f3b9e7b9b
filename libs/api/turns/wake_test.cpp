#include "api/turns/wake.h"

#include <gtest/gtest.h>

namespace veltrani::api {
namespace {

using Ids = std::vector<std::string>;
using Queue = std::shared_ptr<agents::turn::SteerQueue>;

store::MarkerMessage marker(std::string id) {
  store::MarkerMessage m;
  m.id = std::move(id);
  m.custom_type = "job-result";
  return m;
}

Ids ids(const std::vector<store::MarkerMessage>& markers) {
  Ids out;
  for (const auto& m : markers) out.push_back(m.id);
  return out;
}

void settle(LiveRuns& runs, const Queue& run, Ids persisted, bool failed = false) {
  runs.settle("c1", SettleReport{run, std::move(persisted), failed});
}

TEST(LiveRuns, WhatATurnDidNotPersistWaitsForTheNextOne) {
  LiveRuns runs;
  runs.enqueue("c1", marker("m1"));
  auto first = runs.register_live_run("c1");
  runs.enqueue("c1", marker("m2"));
  EXPECT_TRUE(runs.hand_learner_steer("c1", marker("s1")));
  settle(runs, first, {"m1"});
  EXPECT_FALSE(runs.hand_learner_steer("c1", marker("s2")));

  auto second = runs.register_live_run("c1");
  EXPECT_EQ(ids(second->reclaim()), (Ids{"m2", "s1"}));
  settle(runs, second, {"m2", "s1"}, true);  // a failed turn persisted nothing
  auto third = runs.register_live_run("c1");
  EXPECT_EQ(ids(third->reclaim()), (Ids{"m2", "s1"}));
  settle(runs, third, {"m2", "s1"});
  EXPECT_TRUE(runs.register_live_run("c1")->reclaim().empty());
}

// The turn that ended settles after the session's next turn registered:
// the new turn stays live, gets what the old one did not persist, and
// nothing the old one persisted comes back. A settle naming no run ends
// nothing.
TEST(LiveRuns, ALateSettleEndsOnlyItsOwnRun) {
  LiveRuns runs;
  auto old_run = runs.register_live_run("c1");
  runs.enqueue("c1", marker("saved"));
  runs.enqueue("c1", marker("unsaved"));
  auto new_run = runs.register_live_run("c1");
  settle(runs, old_run, {"saved"});
  settle(runs, nullptr, {}, true);  // a turn that crashed before it registered

  EXPECT_TRUE(runs.hand_learner_steer("c1", marker("s1")));
  EXPECT_EQ(ids(new_run->reclaim()), (Ids{"unsaved", "s1"}));
  settle(runs, new_run, {"unsaved", "s1"});
  EXPECT_FALSE(runs.hand_learner_steer("c1", marker("s2")));
  EXPECT_TRUE(runs.register_live_run("c1")->reclaim().empty());
}

}  // namespace
}  // namespace veltrani::api
