/*
 * Checks that `run_parts` calls each index exactly once, and that a throwing part does not keep
 * the others from running.
 */
#include "store/graph/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace veltrani::store {
namespace {

TEST(RunParts, RunsEachPartOnceAndThrowsWhatAPartThrewAfterAllReturned) {
  // Zero must return without calling a part; seven is one more than `kMaxParallelParts`.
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
  // Part 4 has a higher index than the throwing part and must still have run.
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << "part " << i;
}

}  // namespace
}  // namespace veltrani::store
