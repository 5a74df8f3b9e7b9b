// The textbook list's cache: what a saved file yields, how the tool's
// lines split, the one-day freshness and the exact title lookup.
#include "api/book_cache.h"

#include <gtest/gtest.h>

#include "api/testing/test_support.h"
#include "core/json.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A whole number of seconds, so the saved "fetchedAt" is exactly 1700000000 with nothing cut off.
constexpr Time kNow{std::chrono::seconds(1'700'000'000)};

// Pins both halves of the parser: how one line splits, and how a text is cut into lines with the
// unusable ones dropped.
TEST(BookLines, SplitAtTheFirstSeparator) {
  struct Case {
    std::string line;
    std::optional<BookEntry> entry;
  };
  // The third case splits at the first separator, so the second one stays in the title. An empty
  // title is accepted and an empty id is not. The last two show that neither a hyphen nor a dash
  // without spaces separates.
  const std::vector<Case> cases = {
      {"osbooks-biology \u2014 Biology 2e", BookEntry{"osbooks-biology", "Biology 2e"}},
      {"  osbooks-a \u2014   Algebra  \r", BookEntry{"osbooks-a", "Algebra"}},
      {"a \u2014 Title \u2014 Part two", BookEntry{"a", "Title \u2014 Part two"}},
      {"a \u2014 ", BookEntry{"a", ""}},
      {" \u2014 Orphan title", std::nullopt},
      {"no separator here", std::nullopt},
      {"a-b - hyphen only", std::nullopt},
      {"a\u2014b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_book_line(c.line), c.entry) << c.line;
  // "x — X\r" loses its carriage return in the trim, "bad" is dropped without ending the parse,
  // and the last line needs no newline.
  EXPECT_EQ(parse_book_lines("x \u2014 X\r\nbad\ny \u2014 Y"), (BookList{{"x", "X"}, {"y", "Y"}}));
  EXPECT_TRUE(parse_book_lines("").empty());
}

// Each case writes its own file and loads it into a new cache, checking the list and the usable
// fetch time separately.
TEST(BookCacheFile, WhatASavedFileYields) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<BookList> books;
    bool has_time;
  };
  // Two of the four elements are usable: the entry with title 5 and the bare 7 are skipped. " B "
  // keeps its spaces because loading does not trim, unlike the line parser.
  const std::string two = R"([{"id":"a","title":"A"},{"id":"n","title":5},{"id":"b","title":" B "},7])";
  // The four cases with a bad time still yield both books. The huge time is the largest unsigned
  // 64-bit value, which exceeds the clock's range.
  const std::vector<Case> cases = {
      {"valid with time", R"({"fetchedAt":1700000000,"books":)" + two + "}", BookList{{"a", "A"}, {"b", " B "}}, true},
      {"negative time", R"({"fetchedAt":-5,"books":)" + two + "}", BookList{{"a", "A"}, {"b", " B "}}, false},
      {"fractional time", R"({"fetchedAt":1.5,"books":)" + two + "}", BookList{{"a", "A"}, {"b", " B "}}, false},
      {"text time", R"({"fetchedAt":"1700000000","books":)" + two + "}", BookList{{"a", "A"}, {"b", " B "}}, false},
      {"huge time", R"({"fetchedAt":18446744073709551615,"books":)" + two + "}", BookList{{"a", "A"}, {"b", " B "}}, false},
      {"empty books", R"({"fetchedAt":1700000000,"books":[]})", std::nullopt, false},
      {"no books", R"({"fetchedAt":1700000000})", std::nullopt, false},
      {"only bad entries", R"({"books":[{"id":1,"title":"x"}]})", std::nullopt, false},
      {"not json", "{\"books\":[", std::nullopt, false},
      {"not an object", "[1,2]", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir.path() / "openstax-books.json", c.text);
    // The clock stands at the saved time, so a list with a usable time has age 0, and fresh()
    // tells exactly whether the time was read.
    core::FixedClock clock(kNow);
    BookCache cache(clock);
    cache.attach_store(dir.path() / "openstax-books.json");
    EXPECT_EQ(cache.get(), c.books);
    EXPECT_EQ(cache.fresh().has_value(), c.has_time);
  }
}

// Follows one cache across two paths, then a second cache that starts from what the first one
// saved.
TEST(BookCacheFile, MissingFileThenSetWritesCompactFile) {
  testing::TempDir dir;
  core::FixedClock clock(kNow);
  BookCache cache(clock);
  cache.attach_store(dir.path() / "openstax-books.json");
  EXPECT_FALSE(cache.get());
  cache.set({{"a", "A"}});
  EXPECT_EQ(testing::read_file(dir.path() / "openstax-books.json"),
            R"({"fetchedAt":1700000000,"books":[{"id":"a","title":"A"}]})");

  // A cache that holds a list keeps it and only takes the path.
  testing::write_file(dir.path() / "other.json", R"({"fetchedAt":1,"books":[{"id":"z","title":"Z"}]})");
  cache.attach_store(dir.path() / "other.json");
  EXPECT_EQ(cache.get(), (BookList{{"a", "A"}}));
  // The write goes to other.json, which proves that the second attach replaced the path although
  // it kept the list.
  cache.set({});
  EXPECT_EQ(testing::read_file(dir.path() / "other.json"), R"({"fetchedAt":1700000000,"books":[]})");
  // An empty list is stored and fresh, but never loaded back.
  EXPECT_EQ(cache.fresh(), BookList{});
  BookCache restarted(clock);
  restarted.attach_store(dir.path() / "other.json");
  EXPECT_FALSE(restarted.get());
}

TEST(BookCacheAge, OneDayOfFreshness) {
  struct Case {
    std::chrono::seconds age;
    bool fresh;
  };
  // The limit is exclusive: 86399 seconds is fresh and 86400 is not. The age of -3600 stands for a
  // clock set back an hour after the fetch.
  const std::vector<Case> cases = {{0s, true}, {86399s, true}, {86400s, false}, {-3600s, true}};
  for (const auto& c : cases) {
    core::FixedClock clock(kNow);
    BookCache cache(clock);
    // The list is stamped with kNow, so the clock has to move after this call for c.age to be its
    // age.
    cache.set({{"a", "A"}});
    clock.set(kNow + c.age);
    EXPECT_EQ(cache.fresh().has_value(), c.fresh) << c.age.count();
    EXPECT_TRUE(cache.get());
  }
}

TEST(BookCacheTitle, ExactIdWhateverTheAge) {
  core::FixedClock clock(kNow);
  BookCache cache(clock);
  EXPECT_EQ(cache.title("a"), std::nullopt);
  // set() keeps both entries with the same id, and the lookup returns the first.
  cache.set({{"osbooks-a", "First"}, {"osbooks-a", "Second"}});
  // Ten days is well past the freshness limit, yet title() still answers because it does not look
  // at the fetch time.
  clock.set(kNow + 10 * 86400s);
  EXPECT_EQ(cache.title("osbooks-a"), "First");
  EXPECT_EQ(cache.title("OSBOOKS-A"), std::nullopt);
  EXPECT_EQ(cache.title("osbooks"), std::nullopt);
}

}  // namespace
}  // namespace veltrani::api
