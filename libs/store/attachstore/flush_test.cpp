/*
 * Drives Flusher with more files than it may hold at once and checks that add() and wait() get
 * through them, that failures carry the right tags, and that destruction without a wait() also
 * completes.
 */
#include "store/attachstore/flush.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "store/attachstore/testing/test_support.h"

namespace veltrani::store::attachstore {
namespace {

TEST(Flusher, FlushesEveryFileAndNamesTheFailures) {
  testing::Scratch scratch;
  Flusher flusher;
  EXPECT_TRUE(flusher.wait().empty()) << "nothing added";
  std::vector<std::size_t> pipes;
  // More files than may be in flight at once, with a few that cannot be
  // flushed (a pipe refuses fsync) among them.
  for (std::size_t i = 0; i < 3 * kFlushInFlight; ++i) {
    // With 96 files this picks 7, 32, 57 and 82, so failures are spread between good files.
    if (i % 25 == 7) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[1]);
      // The flusher now owns the read end and closes it, even though its fsync fails.
      flusher.add(core::UniqueFd(ends[0]), i);
      pipes.push_back(i);
      continue;
    }
    auto path = scratch / ("f" + std::to_string(i));
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    flusher.add(std::move(fd), i);
  }
  auto failed = flusher.wait();
  std::vector<std::size_t> tags;
  for (const auto& [tag, error] : failed) {
    tags.push_back(tag);
    EXPECT_EQ(error.code, EINVAL);
  }
  // Workers report in the order they finish, while `pipes` was filled in ascending order.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, pipes);
  EXPECT_TRUE(flusher.wait().empty()) << "each failure is told once";
}

TEST(Flusher, DroppingItWaitsForItsFiles) {
  testing::Scratch scratch;
  {
    Flusher flusher;
    for (int i = 0; i < 10; ++i) {
      auto path = scratch / ("f" + std::to_string(i));
      // The tags may repeat, since nobody reads the failures here.
      flusher.add(core::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
    }
  }
  EXPECT_EQ(testing::names_in(scratch.root()).size(), 10u);
}

}  // namespace
}  // namespace veltrani::store::attachstore
