// A store that keeps its parses must still load what the file holds now,
// whatever changed it behind the store's back, and must keep no more than
// its bounds allow.

#include "store/session/kept_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsio.h"
#include "store/session/store.h"
#include "store/session/testing/test_util.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;

using store::testing::TempDir;

// What a load gave, in a form two loads can be compared by.
std::string seen(const std::expected<LoadOutcome, StoreError>& o) {
  if (!o) return "error";
  if (o->missing()) return "missing";
  if (o->too_new()) return "too new";
  auto text = core::dump_compact(to_json(*o->loaded()));
  return text ? *text : "unwritable";
}

// Rewrites the file's bytes through its own inode, as an editor that does
// not replace files would.
void write_in_place(const fs::path& file, const std::string& bytes) {
  // Past a tick of the clock that stamps file times, as a learner's edit is.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string file_text(const fs::path& file) {
  auto bytes = core::fsio::read_file(file);
  return bytes ? std::string(*bytes) : std::string();
}

TEST(KeptRecords, ALoadGivesWhatTheFileHoldsNow) {
  using Change = std::function<void(const fs::path& file)>;
  struct Case {
    const char* name;
    Change change;
  };
  auto retitled = [](const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = file_text(file);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}},
      {"replaced by another program, same size",
       [&](const fs::path& file) { ASSERT_TRUE(core::fsio::atomic_write(file, retitled(file, "first", "other"))); }},
      {"rewritten in place, same size",
       [&](const fs::path& file) { write_in_place(file, retitled(file, "first", "other")); }},
      {"rewritten in place, longer",
       [&](const fs::path& file) { write_in_place(file, retitled(file, "first", "a longer title")); }},
      {"written by a newer version",
       [](const fs::path& file) {
         ASSERT_TRUE(core::fsio::atomic_write(file, R"({"id": "chat_k", "version": 2, "messages": []})"));
       }},
      {"corrupt", [](const fs::path& file) { write_in_place(file, R"({"id": "chat_k", "messages": nul)"); }},
      {"gone", [](const fs::path& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    core::DataDir data(tmp.path());
    ChatStore store(data);
    const fs::path file = data.chats_dir() / "chat_k.json";
    auto record = SessionRecord::create("chat_k", "first", "now");
    record.messages.push_back(StoredMessage(UserMessage{"msg_1", "text", {}}));
    ASSERT_TRUE(store.save(record));
    ASSERT_TRUE(store.save_carrying(record));
    // The first load parses and keeps; the second is answered from what was kept.
    const std::string before = seen(store.load("chat_k"));
    ASSERT_EQ(seen(store.load("chat_k")), before);

    c.change(file);

    EXPECT_EQ(seen(store.load("chat_k")), seen(ChatStore(data).load("chat_k")));
  }
}

// A store whose session "chat_k" (titled "first") was written by
// save_carrying, so that its record is kept.
class KeptSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = SessionRecord::create("chat_k", "first", "now");
    ASSERT_TRUE(store.save(record));
    ASSERT_TRUE(store.save_carrying(record));
  }

  TempDir tmp;
  core::DataDir data{tmp.path()};
  ChatStore store{data};
};

TEST_F(KeptSession, ACopyChangedByItsCallerLeavesTheKeptOneAsItWas) {
  auto first = store.load("chat_k");
  ASSERT_TRUE(first && first->loaded());
  first->loaded()->title = "changed by the caller";
  first->loaded()->messages.push_back(StoredMessage(UserMessage{"msg_x", "text", {}}));
  EXPECT_EQ(seen(store.load("chat_k")), seen(ChatStore(data).load("chat_k")));
}

// A writer under the session's lock may change the kept record in place
// instead of copying it, so it must never do so while a reader holds it,
// and a change that fails must not be what the next load returns.
TEST_F(KeptSession, AWriterNeverChangesARecordAReaderHolds) {
  auto retitle = [&](const std::string& title, bool fail) {
    return store.update("chat_k", [&](SessionRecord& r) -> std::expected<void, StoreError> {
      r.title = title;
      if (fail) return std::unexpected(StoreError::other("refused"));
      return {};
    });
  };

  const auto reader = store.load("chat_k");
  ASSERT_TRUE(reader && reader->view());
  ASSERT_TRUE(retitle("second", false));
  EXPECT_EQ(reader->view()->title, "first");
  EXPECT_EQ(seen(store.load("chat_k")), seen(ChatStore(data).load("chat_k")));

  // Nobody reads now: the writer works on the kept record itself.
  EXPECT_FALSE(retitle("half done", true));
  const auto after = store.load("chat_k");
  ASSERT_TRUE(after && after->view());
  EXPECT_EQ(after->view()->title, "second");
  EXPECT_EQ(seen(after), seen(ChatStore(data).load("chat_k")));
}

// What a save keeps stands in for the next load's parse, so it must be
// exactly what the parse of the written file gives, whichever way the
// record reached the store.
TEST(KeptRecords, ASavedRecordLoadsAsTheWrittenFileParses) {
  auto full = core::fsio::read_file(fs::path(VELTRANI_TESTDATA_DIR) / "session_full.json");
  ASSERT_TRUE(full);
  auto fixture = core::parse_json(*full);
  ASSERT_TRUE(fixture);
  struct Case {
    const char* name;
    std::function<SessionRecord()> record;
  };
  const std::vector<Case> records = {
      {"the full fixture",
       [&] {
         auto record = SessionRecord::from_json(*fixture);
         EXPECT_TRUE(record) << record.error();
         if (!record) return SessionRecord::create("chat_k", "t", "now");
         record->id = "chat_k";
         return std::move(*record);
       }},
      {"text that is not UTF-8",
       [] {
         auto record = SessionRecord::create("chat_k", "bad \xff\xfe title", "now");
         record.messages.push_back(StoredMessage(UserMessage{"msg_1", "half a \xe2\x82 character", {}}));
         return record;
       }},
      {"a stored version of its own",
       [] {
         auto record = SessionRecord::create("chat_k", "t", "now");
         record.version = 1;
         return record;
       }},
  };
  using Save = std::function<bool(ChatStore&, SessionRecord)>;
  const std::vector<std::pair<const char*, Save>> saves = {
      {"save_carrying of a copy", [](ChatStore& s, SessionRecord r) { return s.save_carrying(r).has_value(); }},
      {"save_carrying of a spent record",
       [](ChatStore& s, SessionRecord r) { return s.save_carrying(std::move(r)).has_value(); }},
      {"update",
       [](ChatStore& s, SessionRecord r) {
         auto done = s.update(r.id, [&](SessionRecord& stored) -> std::expected<void, StoreError> {
           stored = std::move(r);
           return {};
         });
         return done && *done;
       }},
  };
  for (const auto& record : records) {
    for (const auto& [how, save] : saves) {
      SCOPED_TRACE(std::string(record.name) + ", " + how);
      TempDir tmp;
      core::DataDir data(tmp.path());
      ChatStore store(data);
      auto r = record.record();
      ASSERT_EQ(r.id, "chat_k");
      ASSERT_TRUE(store.save(SessionRecord::create("chat_k", "old", "now")));
      // Text the writer refuses fails the save and leaves the old file;
      // the load must agree with the file either way.
      EXPECT_EQ(save(store, r), std::string_view(record.name) != "text that is not UTF-8");
      EXPECT_EQ(seen(store.load("chat_k")), seen(ChatStore(data).load("chat_k")));
    }
  }
}

TEST(KeptRecords, StaysWithinItsBounds) {
  auto identity = [](std::int64_t size, ino_t inode) {
    FileIdentity id;
    id.inode = inode;
    id.size = size;
    return id;
  };
  auto record = std::make_shared<SessionRecord>(SessionRecord::create("x", "t", "now"));
  KeptRecords kept;
  for (std::size_t i = 0; i < KeptRecords::kMaxEntries + 10; ++i) {
    kept.keep("chat_" + std::to_string(i), identity(1, i), record);
  }
  // The oldest went first.
  EXPECT_EQ(kept.find("chat_0", identity(1, 0)), nullptr);
  EXPECT_NE(kept.find("chat_" + std::to_string(KeptRecords::kMaxEntries + 9), identity(1, KeptRecords::kMaxEntries + 9)),
            nullptr);

  // Bytes: two files of more than half the bound cannot both stay.
  KeptRecords big;
  const std::int64_t half = KeptRecords::kMaxBytes / 2 + 1;
  big.keep("chat_a", identity(half, 1), record);
  big.keep("chat_b", identity(half, 2), record);
  EXPECT_EQ(big.find("chat_a", identity(half, 1)), nullptr);
  EXPECT_NE(big.find("chat_b", identity(half, 2)), nullptr);
  // A file above the bound is never kept.
  big.keep("chat_c", identity(KeptRecords::kMaxBytes + 1, 3), record);
  EXPECT_EQ(big.find("chat_c", identity(KeptRecords::kMaxBytes + 1, 3)), nullptr);
  // Another identity of a kept session finds nothing.
  EXPECT_EQ(big.find("chat_b", identity(half, 3)), nullptr);
}

// Readers on other threads hold the kept record and let it go while a
// writer takes it whenever nobody holds it and changes it in place. No
// reader may see its record change under it, and the hand-over must order
// the writer after every reader's last look (ThreadSanitizer checks that).
TEST(KeptRecords, ConcurrentReadersNeverSeeTheirRecordChange) {
  FileIdentity file;
  file.inode = 7;
  file.size = 1;
  KeptRecords kept;
  (void)kept.keep("chat_c", file, std::make_shared<SessionRecord>(SessionRecord::create("chat_c", "v0", "now")));

  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto held = kept.find("chat_c", file)) {
          const std::string first = held->title;
          for (int i = 0; i < 20; ++i) {
            if (held->title != first) changed.fetch_add(1);
          }
        }
        std::this_thread::yield();
      }
    });
  }
  int taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; taken < 200 && std::chrono::steady_clock::now() < until; ++round) {
    auto mine = kept.take("chat_c", file);
    if (!mine) continue;
    ++taken;
    mine->title = "v" + std::to_string(round);
    (void)kept.keep("chat_c", file, std::move(mine));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(taken, 200) << "the writer took the record whenever nobody held it";
}

}  // namespace
}  // namespace veltrani::store
