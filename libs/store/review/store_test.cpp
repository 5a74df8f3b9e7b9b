/*
 * Runs the store against real files in a temporary folder and checks both what it returns and what
 * is left on disk. Most checks go through an update and then look at the raw bytes, the
 * modification time or a fresh load, as the store caches nothing. Together they cover the written
 * format, when a write is skipped, damaged files, failing changes and writes, and concurrent
 * updates.
 */
#include "store/review/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "store/review/seed.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes untranslated for exact comparison. A file that cannot be opened
// gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path testdata(std::string_view name) { return fs::path(VELTRANI_TESTDATA_DIR) / name; }

// A change that returns nothing and may fail with the store's error.
using Done = std::expected<void, StoreError>;

// Gives each test a folder of its own, so no review file carries over from one test to the next.
class ReviewStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "reviewstore-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable buffer; the name is copied into
    // the path before that buffer goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error-code form does not throw, so a failed cleanup cannot fail a test that passed.
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "review.json"; }
  ReviewStore store_at(fs::path p) const {
    // Built directly in the return statement because the store can be neither copied nor moved;
    // returning a named local would not compile. Offset 0 keeps the host's zone out of the tests.
    return ReviewStore(std::move(p), std::make_shared<testing::FixedZone>(0));
  }

  fs::path dir_;
};

TEST_F(ReviewStoreTest, WritesTheFixtureByteForByte) {
  // Nodes out of order, "version" 2, unknown keys and unusable members in
  // the input: the written file has none of them and the ids in byte order.
  const auto input = core::parse_json(read_file(testdata("review_unsorted.json")));
  ASSERT_TRUE(input);
  ReviewStore store = store_at(file());
  // The change may replace the document outright: the result is compared with what was read, here
  // the empty document of a missing file.
  auto r = store.update([&](ReviewDoc& doc) -> Done {
    doc = ReviewDoc::from_value(*input);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(read_file(file()), read_file(testdata("review_written.json")));

  // What was written reads back as the same document.
  const auto written = core::parse_json(read_file(file()));
  ASSERT_TRUE(written);
  // The store reads the bytes straight into records, while from_value goes through a parsed JSON
  // tree. These two lines require both ways to agree.
  EXPECT_EQ(store.load(), ReviewDoc::from_value(*input));
  EXPECT_EQ(store.load(), ReviewDoc::from_value(*written));
}

TEST_F(ReviewStoreTest, AChangeThatChangesNothingWritesOnlyAMissingFile) {
  ReviewStore store = store_at(file());
  // The 7 shows that the change's value comes back whether or not a write happened.
  auto nothing = [](ReviewDoc&) -> std::expected<int, StoreError> { return 7; };

  auto first = store.update(nothing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 7);
  EXPECT_TRUE(first->changed) << "a missing file is written once";
  EXPECT_EQ(read_file(file()),
            "{\n  \"version\": 1,\n  \"initializedAt\": null,\n  \"nodes\": {},\n  \"exams\": [],\n"
            "  \"openSession\": null\n}\n");

  // An old modification time shows whether the file was touched.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(file(), old);
  auto second = store.update(nothing);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(fs::last_write_time(file()), old);

  // The same for a file whose extra keys and version are not kept: what it
  // means is unchanged, so it is left as it is.
  write_file(file(), R"({"version": 2, "future": true, "nodes": {}})");
  // Writing the file moved its time to the present, so it is set back again before the check.
  fs::last_write_time(file(), old);
  // The comparison is between documents, not bytes: this file reads as the empty document and the
  // change leaves it so.
  auto third = store.update(nothing);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->changed);
  EXPECT_EQ(fs::last_write_time(file()), old);
}

TEST_F(ReviewStoreTest, UnusableFilesReadEmptyAndTheFirstSeedingReplacesThem) {
  const testing::FixedZone zone(0);
  // No bytes at all, valid JSON of the wrong kind (an array, a string), an object cut short, and
  // bytes that are no text.
  for (std::string_view bytes : {"", "[]", R"("review")", "{\"nodes\": {", "\xff\xfe"}) {
    // Each round starts over from bad bytes, replacing the good file the round before left behind.
    write_file(file(), bytes);
    ReviewStore store = store_at(file());
    EXPECT_EQ(store.load(), ReviewDoc{}) << bytes;
    auto r = store.update([&](ReviewDoc& doc) -> Done {
      review::seed(doc, {SeedNode{.id = "n1"}}, 1'741'132'800'000, zone);
      return {};
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->changed);
    const auto written = core::parse_json(read_file(file()));
    ASSERT_TRUE(written) << bytes;
    EXPECT_EQ((*written)["version"], 1);
    // The instant passed to the seeding above, as text; it shows that the document counted as
    // never seeded.
    EXPECT_EQ((*written)["initializedAt"], "2025-03-05T00:00:00.000Z");
    EXPECT_EQ((*written)["nodes"].size(), 1u);
    EXPECT_TRUE((*written)["nodes"].contains("n1"));
  }
}

TEST_F(ReviewStoreTest, AFailedChangeOrWriteLeavesTheFileAlone) {
  ReviewStore store = store_at(file());
  // Puts a real file in place first, so that there is something a failed change could damage.
  ASSERT_TRUE(store.update([](ReviewDoc& doc) -> Done {
    doc.initialized_at = "2025-03-01T00:00:00.000Z";
    return {};
  }));
  const std::string before = read_file(file());

  // A caller's own error type. The store needs the constructor from StoreError to report its write
  // failures as this type; explicit is enough, since it converts by direct construction.
  struct RouteError {
    std::string text;
    explicit RouteError(std::string t) : text(std::move(t)) {}
    explicit RouteError(const StoreError& e) : text("your input could not be saved: " + e.message()) {}
  };
  // The document is altered before the failure on purpose: the change works on a copy, which is
  // dropped with the error.
  auto refused = store.update([](ReviewDoc& doc) -> std::expected<int, RouteError> {
    doc.initialized_at.reset();
    return std::unexpected(RouteError("unknown exam"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "unknown exam");
  EXPECT_EQ(read_file(file()), before);

  // A file where a folder should be: the write fails with the store's error.
  write_file(dir_ / "blocker", "x");
  ReviewStore blocked = store_at(dir_ / "blocker" / "review.json");
  // The change itself succeeds here, so the error can only come from the write and arrives through
  // the StoreError constructor.
  auto failed = blocked.update([](ReviewDoc& doc) -> std::expected<int, RouteError> {
    doc.initialized_at = "2025-03-01T00:00:00.000Z";
    return 1;
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("your input could not be saved: I/O error at ")) << failed.error().text;
  EXPECT_EQ(read_file(dir_ / "blocker"), "x");
}

TEST_F(ReviewStoreTest, UpdatesFromManyThreadsLoseNothing) {
  ReviewStore store = store_at(file());
  const testing::FixedZone zone(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop moves on while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = store.update([&](ReviewDoc& doc) -> Done {
          review::seed(doc, {SeedNode{.id = "n" + std::to_string(t) + "_" + std::to_string(i)}}, 0, zone);
          return {};
        });
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 10 distinct ids make 40. Had two updates read the same old document, the later
  // write would have dropped the other's node and the count would fall short.
  EXPECT_EQ(store.load().nodes.size(), 40u);
}

// The only test that leaves the zone out; the debug text tells which kind was chosen without
// depending on the host's settings.
TEST_F(ReviewStoreTest, ZoneDefaultsToTheHost) {
  ReviewStore store(file());
  EXPECT_EQ(store.zone().debug(), "HostZone");
  EXPECT_FALSE(fs::exists(file())) << "creating the store touches no file";
}

}  // namespace
}  // namespace veltrani::store
