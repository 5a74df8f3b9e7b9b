// The single-flight refresh of the textbook list and what a failed one
// serves: the saved list, or the learner-facing failure text.
#include "api/subject_registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/testing/test_support.h"
#include "logging/log.h"
#include "platform/rt/join.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;
using Result = std::expected<BookList, std::string>;

// An arbitrary fixed time; the tests depend on it standing still, not on its value.
constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'700'000'000)};

// Answers from the list in order, each after a short wait, counting calls.
struct ScriptedFetch {
  // One answer for each expected fetch. at() throws on a further one, so an unplanned fetch cannot
  // pass unnoticed.
  std::vector<Answer> answers;
  std::atomic<std::size_t> calls{0};

  BookFetch fetch() {
    return [this]() -> rt::Task<Answer> {
      // The number is taken before the wait, so overlapping calls would still get different
      // answers.
      const std::size_t n = calls++;
      // Keeps the first refresh open for a while, giving the second caller time to reach the
      // refresh lock.
      co_await rt::sleep_for(10ms);
      co_return answers.at(n);
    };
  }
};

class SubjectBooksTest : public ::testing::Test {
 protected:
  Result books(SubjectRegistry& registry, ScriptedFetch& fetch) {
    return rt.block_on(registry.books(fetch.fetch()));
  }
  // Two callers at once.
  std::pair<Result, Result> both(SubjectRegistry& registry, ScriptedFetch& fetch) {
    // The spawned tasks write into these locals through references, so both joins must finish
    // before this method returns.
    Result a, b;
    // A coroutine lambda reaches its captures through the lambda object. The object is a named
    // local here so that it outlives the tasks made from it.
    auto one = [&](Result& out) -> rt::Task<void> {
      auto call = registry.books(fetch.fetch());
      out = co_await std::move(call);
    };
    auto run = [&]() -> rt::Task<void> {
      auto first = rt::spawn_joinable(rt.executor(), one(a));
      auto second = rt::spawn_joinable(rt.executor(), one(b));
      co_await first.join();
      co_await second.join();
    };
    rt.block_on(run());
    return {a, b};
  }

  rt::Runtime rt{2, 1};
  // Time never moves during a test, so a list that was just fetched stays fresh.
  core::FixedClock clock{kNow};
  logging::ScopedCapture capture;
};

TEST_F(SubjectBooksTest, TwoStaleCallersShareOneRefresh) {
  SubjectRegistry registry(true, clock);
  // With one answer scripted, the second caller can succeed only through the list that the first
  // one stored.
  ScriptedFetch fetch{{Answer("a \u2014 A\nb \u2014 B")}};
  auto [a, b] = both(registry, fetch);
  EXPECT_EQ(fetch.calls, 1u);
  EXPECT_EQ(a, (BookList{{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(b, a);
  // Fresh now: no further fetch, until a day has passed.
  EXPECT_EQ(books(registry, fetch), a);
  EXPECT_EQ(fetch.calls, 1u);
}

TEST_F(SubjectBooksTest, AFailedFirstRefreshLetsTheSecondTry) {
  SubjectRegistry registry(true, clock);
  // Either caller may get the lock first. That one takes "host down" and leaves the cache empty,
  // so the other still finds nothing fresh, fetches and gets the book.
  ScriptedFetch fetch{{std::unexpected(std::string("host down")), Answer("a \u2014 A")}};
  auto [a, b] = both(registry, fetch);
  EXPECT_EQ(fetch.calls, 2u);
  // Whichever came first failed with the learner's text.
  EXPECT_TRUE((!a && b && a.error() == kBooksUnavailable) || (!b && a && b.error() == kBooksUnavailable));
}

TEST_F(SubjectBooksTest, FailedRefreshServesTheSavedList) {
  struct Case {
    std::string name;
    Answer answer;
  };
  // Both ways to fail: the tool reports an error, or it succeeds with a text that yields no books.
  const std::vector<Case> cases = {
      {"tool error", std::unexpected(std::string("timed out"))},
      {"no book line", Answer("nothing useful here")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string saved = R"({"books":[{"id":"kept","title":"Kept"}]})";
    // Written before the store is attached, so that the registry finds a saved list without having
    // fetched one.
    testing::write_file(dir.path() / "openstax-books.json", saved);
    SubjectRegistry registry(true, clock);
    registry.cache->attach_store(dir.path() / "openstax-books.json");
    // The same answer twice, one for each of the two books() calls below.
    ScriptedFetch fetch{{c.answer, c.answer}};
    EXPECT_EQ(books(registry, fetch), (BookList{{"kept", "Kept"}}));
    // Not fresh: the next caller tries again; the file is left as it was.
    EXPECT_EQ(books(registry, fetch), (BookList{{"kept", "Kept"}}));
    EXPECT_EQ(fetch.calls, 2u);
    EXPECT_EQ(testing::read_file(dir.path() / "openstax-books.json"), saved);
    bool logged = false;
    for (const auto& r : capture.records()) {
      logged = logged || r.message == "book-list refresh failed; serving the last saved list";
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(SubjectBooksTest, NothingSavedAndNothingFetched) {
  SubjectRegistry registry(true, clock);
  // A plain hyphen instead of the dash used in the other tests: the line is not read as a book, so
  // the fetch counts as failed.
  ScriptedFetch fetch{{Answer("a - A")}};
  auto result = books(registry, fetch);
  ASSERT_FALSE(result);
  // Spelled out rather than compared with the constant, so that a change of the learner's text
  // shows up here.
  EXPECT_EQ(result.error(), "The book list couldn't be fetched just now \u2014 try again in a minute.");
  EXPECT_FALSE(registry.cache->get());
}

}  // namespace
}  // namespace veltrani::api
