#include "store/session/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/fsio.h"
#include "logging/log.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using core::Json;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "chatstore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(core::fsio::atomic_write(p, bytes)); }

class ChatStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  core::DataDir data{tmp.path()};
  core::FixedClock clock = core::FixedClock::at_millis(1700000000000);
  ChatStore store{data, clock};
  fs::path file(std::string_view id) { return data.chats_dir() / (std::string(id) + ".json"); }

  SessionRecord loaded(std::string_view id) {
    auto o = store.load(id);
    EXPECT_TRUE(o) << (o ? "" : o.error().message());
    EXPECT_NE(o->loaded(), nullptr);
    return std::move(*o->loaded());
  }
};

TEST_F(ChatStoreTest, SaveStampsVersionAndLoadReadsOldVersions) {
  auto rec = SessionRecord::create("chat_a", "t", "now");
  ASSERT_TRUE(store.save(rec));
  EXPECT_FALSE(rec.version);
  EXPECT_EQ(slurp(file("chat_a")),
            "{\n  \"id\": \"chat_a\",\n  \"title\": \"t\",\n  \"createdAt\": \"now\",\n  \"updatedAt\": \"now\",\n"
            "  \"messages\": [],\n  \"version\": 1\n}\n");

  write(file("chat_b"), R"({"id": "chat_b", "version": 0})");
  auto b = loaded("chat_b");
  ASSERT_TRUE(store.save(b));
  EXPECT_NE(slurp(file("chat_b")).find("\"version\": 1"), std::string::npos);
}

TEST_F(ChatStoreTest, ARecordThatCannotBeWrittenLeavesTheFileAsItWas) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_w", "t", "now")));
  const std::string before = slurp(file("chat_w"));
  auto bad = SessionRecord::create("chat_w", "not UTF-8 \xff", "now");
  auto r = store.save(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Corrupt>()) << r.error().message();
  EXPECT_EQ(slurp(file("chat_w")), before);
}

TEST_F(ChatStoreTest, NewerVersionReadsAsAbsentAndIsNeverTouched) {
  const std::string bytes = R"({"id": "chat_n", "version": 2, "title": "from the future"})";
  write(file("chat_n"), bytes);
  logging::ScopedCapture capture;
  auto o = store.load("chat_n");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->too_new());
  EXPECT_EQ(o->too_new()->version, 2u);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "session record is newer than this build; reading as absent (downgrade refusal)");
  EXPECT_EQ(capture.records()[0].field("found"), "2");

  bool called = false;
  auto u = store.update("chat_n", [&](SessionRecord&) -> std::expected<void, StoreError> {
    called = true;
    return {};
  });
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u);
  EXPECT_FALSE(called);

  auto turn = SessionRecord::create("chat_n", "turn copy", "now");
  auto saved = store.save_carrying(turn);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<StoreError::Other>());
  EXPECT_EQ(slurp(file("chat_n")), bytes);
}

TEST_F(ChatStoreTest, UnsafeIds) {
  for (std::string_view id : {"../x", "", "a b", "a.b", "a/b"}) {
    auto p = store.path_for(id);
    ASSERT_FALSE(p) << id;
    EXPECT_TRUE(p.error().is<StoreError::UnsafeId>());
    EXPECT_FALSE(store.exists(id));
    EXPECT_FALSE(store.load(id));
    EXPECT_FALSE(store.remove(id));
  }
  EXPECT_EQ(store.path_for("../x").error().message(), "unsafe file id: \"../x\"");
}

TEST_F(ChatStoreTest, ListRemoveExists) {
  EXPECT_EQ(store.list_ids().value(), std::vector<std::string>{});
  for (const char* name : {"chat_b.json", "chat_a.json", ".json", "notes.txt", "bad id.json", ".chat_a.json.0123456789abcdef.tmp",
                           "chat_a.json.corrupt-17"}) {
    write(data.chats_dir() / name, "{}");
  }
  EXPECT_EQ(store.list_ids().value(), (std::vector<std::string>{"chat_a", "chat_b"}));
  EXPECT_TRUE(store.exists("chat_a"));
  EXPECT_TRUE(store.remove("chat_a"));
  EXPECT_FALSE(store.exists("chat_a"));
  EXPECT_TRUE(store.remove("chat_a"));
  EXPECT_TRUE(store.load("chat_a")->missing());
}

TEST_F(ChatStoreTest, LoadRefusesAFileWhoseIdIsNotItsName) {
  write(file("chat_a"), R"({"id": "chat_b", "title": "a copy"})");
  auto o = store.load("chat_a");
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().is<StoreError::Corrupt>());
  EXPECT_NE(o.error().message().find("does not match the file name"), std::string::npos);

  // So an update can never write to the other session's file.
  auto u = store.update("chat_a", [](SessionRecord& r) -> std::expected<void, StoreError> {
    r.title = "changed";
    return {};
  });
  EXPECT_FALSE(u);
  EXPECT_FALSE(store.exists("chat_b"));
}

TEST_F(ChatStoreTest, UpdateChangesUnderTheLockAndAFailedChangeWritesNothing) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_u", "t", "now")));
  const std::string before = slurp(file("chat_u"));

  struct Err {
    explicit Err(StoreError e) : text(e.message()) {}
    explicit Err(std::string t) : text(std::move(t)) {}
    std::string text;
  };
  auto failed = store.update("chat_u", [](SessionRecord& r) -> std::expected<int, Err> {
    r.title = "half done";
    return std::unexpected(Err(std::string("refused")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "refused");
  EXPECT_EQ(slurp(file("chat_u")), before);

  auto ok = store.update("chat_u", [](SessionRecord& r) -> std::expected<std::size_t, Err> {
    r.title = "renamed";
    return r.title.size();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::optional<std::size_t>(7));
  EXPECT_EQ(loaded("chat_u").title, "renamed");

  auto missing = store.update("chat_none", [](SessionRecord&) -> std::expected<int, Err> { return 1; });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  write(file("chat_bad"), "{");
  auto corrupt = store.update("chat_bad", [](SessionRecord&) -> std::expected<int, Err> { return 1; });
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().text.find("corrupt store file"), std::string::npos);
}

TEST_F(ChatStoreTest, SaveCarryingKeepsWhatOthersWroteDuringTheTurn) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_t", "first", "now")));
  auto turn = loaded("chat_t");

  ASSERT_TRUE(store.update("chat_t", [](SessionRecord& r) -> std::expected<void, StoreError> {
    r.title = "renamed";
    r.title_source = TitleSource::User;
    r.annotations.push_back(*Annotation::from_value(Json::parse(R"({"id":"ann","kind":"bookmark","anchor":{"messageId":"m"}})")));
    return {};
  }));

  turn.messages.push_back(StoredMessage(UserMessage{"msg_1", "hello", {}}));
  turn.updated_at = "later";
  ASSERT_TRUE(store.save_carrying(turn));
  auto disk = loaded("chat_t");
  EXPECT_EQ(disk.title, "renamed");
  EXPECT_EQ(disk.title_source, TitleSource::User);
  ASSERT_EQ(disk.annotations.size(), 1u);
  ASSERT_EQ(disk.messages.size(), 1u);
  EXPECT_EQ(disk.updated_at, "later");

  // A session deleted during the turn comes back as the turn's record.
  ASSERT_TRUE(store.remove("chat_t"));
  ASSERT_TRUE(store.save_carrying(turn));
  EXPECT_EQ(loaded("chat_t").messages.size(), 1u);
}

TEST_F(ChatStoreTest, SaveCarryingNeverOverwritesAfterAFailedRead) {
  auto turn = SessionRecord::create("chat_io", "stale", "now");
  // A folder where the file should be: the read fails with an I/O error.
  fs::create_directories(file("chat_io") / "inner");
  auto r = store.save_carrying(turn);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Io>()) << r.error().message();
  EXPECT_TRUE(fs::is_directory(file("chat_io") / "inner"));
}

TEST_F(ChatStoreTest, SaveCarryingKeepsACopyOfACorruptFile) {
  for (const char* damaged : {R"({"id": "chat_c", "messages": nul)", R"({"id": "chat_other"})"}) {
    write(file("chat_c"), damaged);
    auto turn = SessionRecord::create("chat_c", "turn", "now");
    ASSERT_TRUE(store.save_carrying(turn)) << damaged;
    EXPECT_EQ(slurp(data.chats_dir() / "chat_c.json.corrupt-1700000000000"), damaged);
    EXPECT_EQ(loaded("chat_c").title, "turn");
    EXPECT_EQ(store.list_ids().value(), std::vector<std::string>{"chat_c"});
  }
}

// Many writers on one session at once while a turn saves its own copy
// repeatedly: nothing any of them wrote may be lost.
TEST_F(ChatStoreTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_x", "t", "now")));
  constexpr int kThreads = 6, kEach = 15, kTurnSaves = 30;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ChatStore copy = store;  // copies share the lock
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(t) + "_" + std::to_string(i);
        auto r = copy.update("chat_x", [&](SessionRecord& rec) -> std::expected<void, StoreError> {
          if (t % 2 == 0) {
            rec.annotations.push_back(*Annotation::from_value(
                Json{{"id", id}, {"kind", "bookmark"}, {"anchor", {{"messageId", "m"}}}}));
          } else {
            rec.attachments.push_back(*Attachment::from_value(
                Json{{"id", id}, {"name", "n"}, {"kind", "file"}, {"path", id}, {"size", 1}}));
            rec.attachments_bytes = attachments::stored_bytes(rec.attachments);
          }
          rec.title = id;
          return {};
        });
        ASSERT_TRUE(r && *r);
      }
    });
  }
  std::thread turn([&] {
    auto rec = loaded("chat_x");
    for (int i = 0; i < kTurnSaves; ++i) {
      rec.messages.push_back(StoredMessage(UserMessage{"msg_" + std::to_string(i), "x", {}}));
      ASSERT_TRUE(store.save_carrying(rec));
    }
  });
  threads.clear();
  turn.join();

  auto rec = loaded("chat_x");
  EXPECT_EQ(rec.messages.size(), static_cast<std::size_t>(kTurnSaves));
  EXPECT_EQ(rec.annotations.size(), static_cast<std::size_t>((kThreads + 1) / 2 * kEach));
  EXPECT_EQ(rec.attachments.size(), static_cast<std::size_t>(kThreads / 2 * kEach));
  EXPECT_EQ(rec.attachments_bytes, rec.attachments.size());
  EXPECT_EQ(rec.title.front(), 'w');
}

}  // namespace
}  // namespace veltrani::store
