// The turn registry: one turn per session, owner-only release, notices,
// parked dismissals and compaction state.
#include "api/turns/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltrani::api {
namespace {

// The four threads of a round compete for one id, and exactly one may receive a handle. Nothing is
// unregistered, so each round needs an id of its own.
TEST(TurnRegistry, OneTurnPerSessionEvenWhenCallersRace) {
  TurnRegistry registry;
  for (int round = 0; round < 50; ++round) {
    const std::string id = "chat_" + std::to_string(round);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // The winner's handle is a temporary and goes at once; the registry's own reference keeps
        // the session busy.
        if (registry.try_register(id)) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(registry.busy(id));
  }
  EXPECT_FALSE(registry.busy("chat_other"));
  EXPECT_EQ(registry.get("chat_other"), nullptr);
}

// The first handle stays alive after its release, so its address cannot be reused and the pointer
// comparison in unregister truly tells the two turns apart.
TEST(TurnRegistry, OnlyTheOwnerOfARegistrationCanRemoveIt) {
  TurnRegistry registry;
  auto first = registry.try_register("chat_a");
  ASSERT_TRUE(first);
  first->start();
  registry.unregister("chat_a", *first);
  EXPECT_FALSE(registry.busy("chat_a"));

  auto second = registry.try_register("chat_a");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // A late supervisor of the first turn cannot take the second one's slot.
  registry.unregister("chat_a", *first);
  EXPECT_EQ(registry.get("chat_a"), second);

  // Fresh numbering for the new turn; the old handle keeps its frames.
  second->start();
  // Only the second handle's turn-start counts here. Were the numbering shared by the session,
  // this would be 2.
  EXPECT_EQ(second->attach().highest, 1u);
  EXPECT_EQ(first->attach().replay.size(), 1u);
  registry.unregister("chat_a", *second);
  registry.unregister("chat_a", *second);  // nothing left: no error
  EXPECT_FALSE(registry.busy("chat_a"));
}

TEST(TurnRegistry, NoticesStayUntilClearedOrDiscarded) {
  TurnRegistry registry;
  EXPECT_EQ(registry.notice("chat_a"), std::nullopt);
  registry.set_notice("chat_a", "first");
  // Setting again replaces the text; notices do not pile up.
  registry.set_notice("chat_a", "second");
  EXPECT_EQ(registry.notice("chat_a"), "second");
  // Read twice, because reading must not consume the notice.
  EXPECT_EQ(registry.notice("chat_a"), "second");
  registry.clear_notice("chat_a");
  EXPECT_EQ(registry.notice("chat_a"), std::nullopt);
  // Clearing a session without a notice is allowed and does nothing.
  registry.clear_notice("chat_a");
}

// An entry for chat_b is parked between the two of chat_a: taking chat_a must keep its own order,
// c1 then p1, and leave p9 where it is.
TEST(TurnRegistry, ParkedDismissalsComeBackOnceInArrivalOrder) {
  TurnRegistry registry;
  EXPECT_TRUE(registry.take_parked("chat_a").empty());
  registry.park_dismissal("chat_a", {ParkedDismissal::Question{"c1", {{"dismissed", true}}}});
  registry.park_dismissal("chat_b", {ParkedDismissal::Problem{"p9"}});
  registry.park_dismissal("chat_a", {ParkedDismissal::Problem{"p1"}});

  auto taken = registry.take_parked("chat_a");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(std::get<ParkedDismissal::Question>(taken[0].value).call_id, "c1");
  EXPECT_EQ(std::get<ParkedDismissal::Problem>(taken[1].value).call_id, "p1");
  // Taking removes the entry, so no dismissal can be applied twice.
  EXPECT_TRUE(registry.take_parked("chat_a").empty());
  EXPECT_EQ(registry.take_parked("chat_b").size(), 1u);
}

TEST(TurnRegistry, DiscardingASessionDropsItsNoticeAndDismissalsButNotItsTurn) {
  TurnRegistry registry;
  auto turn = registry.try_register("chat_a");
  registry.set_notice("chat_a", "failed");
  registry.park_dismissal("chat_a", {ParkedDismissal::Problem{"p1"}});
  // The flag is set to show that discard_chat touches neither it nor the turn.
  registry.set_compacting("chat_a", true);
  registry.discard_chat("chat_a");
  EXPECT_EQ(registry.notice("chat_a"), std::nullopt);
  EXPECT_TRUE(registry.take_parked("chat_a").empty());
  EXPECT_EQ(registry.get("chat_a"), turn);
  EXPECT_TRUE(registry.compacting("chat_a"));
}

TEST(TurnRegistry, CompactionLocksAreOnePerSessionAndTheFlagFollowsItsCalls) {
  TurnRegistry registry;
  auto a = registry.compaction_lock("chat_a");
  EXPECT_EQ(registry.compaction_lock("chat_a"), a);
  EXPECT_NE(registry.compaction_lock("chat_b"), a);
  // The result must stay in scope: it holds the lock, and the failed attempt below depends on
  // that.
  auto held = a->try_lock();
  ASSERT_TRUE(held);
  // Asking the registry again yields the same mutex, so a second compaction of the session is
  // refused.
  EXPECT_FALSE(registry.compaction_lock("chat_a")->try_lock());

  EXPECT_FALSE(registry.compacting("chat_a"));
  registry.set_compacting("chat_a", true);
  EXPECT_TRUE(registry.compacting("chat_a"));
  // The flag belongs to one session only.
  EXPECT_FALSE(registry.compacting("chat_b"));
  registry.set_compacting("chat_a", false);
  EXPECT_FALSE(registry.compacting("chat_a"));
}

}  // namespace
}  // namespace veltrani::api
