/*
 * Walks both kinds of channel through the loss of one end. Each scoped block builds a fresh pair,
 * destroys one half by moving it into the short-lived `gone`, and checks what the surviving half
 * then reports. The shared runtime only drives the awaits through block_on, so each step finishes
 * before the next begins.
 */
#include "platform/rt/split_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

TEST(SplitChannel, EachSideLearnsThatTheOtherWent) {
  Runtime rt{2, 1};
  {
    auto [tx, rx] = split_channel<std::string>(2);
    auto tx2 = tx;
    EXPECT_TRUE(rt.block_on(tx.send("a")));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), "a");
    // One sender is left: the channel is still open.
    EXPECT_EQ(rt.block_on(with_timeout(rx.recv(), 20ms)), std::unexpected(WaitError::TimedOut));
    EXPECT_TRUE(rt.block_on(tx2.send("b")));
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rt.block_on(rx.recv()), "b");
    // "b" was still delivered after the last sender went; nullopt comes only once the queue is
    // drained.
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = split_channel<std::shared_ptr<int>>(4);
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> watch = queued;
    EXPECT_TRUE(rt.block_on(tx.send(std::move(queued))));
    { auto gone = std::move(rx); }
    // The move left the queue with the only strong reference, so expiry here, with `tx` still
    // alive, shows that the queue was emptied.
    EXPECT_TRUE(watch.expired());  // dropped with the receiver, not with the senders
    EXPECT_FALSE(rt.block_on(tx.send(std::make_shared<int>(2))));
  }
}

TEST(OneShot, DeliversOnceOrSaysNothing) {
  Runtime rt{2, 1};
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(rt.block_on(rx.recv()), 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = oneshot<int>();
    CancellationToken token;
    token.cancel();
    // Nullopt therefore does not prove that the sender is gone.
    EXPECT_EQ(rt.block_on(rx.recv(token)), std::nullopt);
    EXPECT_TRUE(tx.send(1));  // the receiver is still there
  }
}

}  // namespace
}  // namespace veltrani::rt
