#include "api/routes/notes_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::routes::graph {
namespace {

namespace ex = agents::extraction;

rt::Task<ex::ImportOutcome> completed() { co_return ex::ImportOutcome{ex::ImportOutcome::Completed{}}; }

// A batch's LaTeX is converted on the blocking pool, never on a task thread:
// while the pool's one thread is busy, no note of the batch reaches the
// import, and once it is free every note does.
TEST(RunNotesImports, LatexIsConvertedOnTheBlockingPool) {
  rt::Runtime runtime{2, 1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rt::post_blocking(runtime.blocking_executor(), [released] { released.wait(); });

  std::mutex mu;
  std::condition_variable called;
  bool pool_free = false;
  std::vector<bool> seen_with_pool_free;
  ImportNote import = [&](std::string, std::string) {
    {
      std::lock_guard lock(mu);
      seen_with_pool_free.push_back(pool_free);
    }
    called.notify_all();
    return completed();
  };
  std::vector<Note> notes = {{"ch.tex", "\\section{Cells}\nText."}, {"a.md", "a"}};
  std::vector<core::Json> rows;
  std::thread caller([&] {
    rows = runtime.block_on(
        run_notes_imports_with(runtime.executor(), std::make_shared<rt::Semaphore>(3), import, std::move(notes)));
  });
  {
    std::unique_lock lock(mu);
    called.wait_for(lock, std::chrono::milliseconds(300), [&] { return !seen_with_pool_free.empty(); });
    pool_free = true;
  }
  release.set_value();
  caller.join();
  runtime.shutdown();

  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row["ok"], true) << row.dump();
  EXPECT_EQ(seen_with_pool_free, std::vector<bool>(2, true));
}

}  // namespace
}  // namespace veltrani::api::routes::graph
