#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrani::core {
namespace {

TEST(RunParts, RunsEachPartOnceAndThrowsWhatAPartThrewAfterAllReturned) {
  for (const std::size_t count : {0u, 1u, 2u, 7u}) {
    std::vector<std::atomic<int>> runs(count);
    run_parts(count, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << "part " << i << " of " << count;
  }

  std::vector<std::atomic<int>> runs(5);
  EXPECT_THROW(run_parts(5,
                         [&](std::size_t i) {
                           ++runs[i];
                           if (i == 3) throw std::runtime_error("part 3");
                         }),
               std::runtime_error);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << "part " << i;
}

// Jobs one after another and two at once (one finds the helpers busy):
// every part of every job runs once, and a job is over when it returns.
TEST(RunParts, ManyJobsFromTwoThreadsEachRunWhole) {
  const auto jobs = [] {
    for (int round = 0; round < 500; ++round) {
      const std::size_t count = 1 + static_cast<std::size_t>(round) % 9;
      std::vector<int> runs(count, 0);  // each part writes its own place
      run_parts(count, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i], 1) << "round " << round << " part " << i;
    }
  };
  std::thread other(jobs);
  jobs();
  other.join();
}

}  // namespace
}  // namespace veltrani::core
