// The kept side fields must give save_carrying exactly what a re-read of the
// file gives, and per-session locks must keep sessions from waiting on each
// other while still ordering one session's writers.

#include "store/session/carry_basis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "core/fsio.h"
#include "store/session/session_locks.h"
#include "store/session/store.h"
#include "store/session/testing/test_util.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using core::Json;

using store::testing::TempDir;

// Keyed by file name, so the order of the directory listing doesn't matter and a file left in only
// one of two folders shows up as a difference.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[e.path().filename().string()] = ss.str();
  }
  return out;
}

StoredMessage user(std::string id) { return StoredMessage(UserMessage{std::move(id), "text", {}}); }

// Made without details, so the "marker inverted" case has to create them.
StoredMessage marker(std::string id) {
  MarkerMessage m;
  m.id = std::move(id);
  m.custom_type = "practice-result";
  m.content = "c";
  return StoredMessage(std::move(m));
}

using Meanwhile = std::function<void(ChatStore&, const fs::path& file)>;

// Drops the value that update returns and keeps only its success or error, so that the cases below
// can assert on it directly.
std::expected<void, StoreError> changed(ChatStore& store, const std::function<void(SessionRecord&)>& f) {
  auto r = store.update("chat_k", [&](SessionRecord& rec) -> std::expected<void, StoreError> {
    f(rec);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The step `meanwhile` runs between the turn's two saves, with the store that made the first one
// and the path of the session file.
struct Case {
  const char* name;
  Meanwhile meanwhile;
};

// One data folder per store: the warm store has kept the side fields of its
// last write, the cold one is made just before the last save and must read
// the file. Both must leave the same bytes and give the same answer.
TEST(CarryBasis, KeptSideFieldsGiveTheBytesOfAFullRead) {
  const std::vector<Case> cases = {
      {"nothing changed", [](ChatStore&, const fs::path&) {}},
      {"title renamed meanwhile",
       [](ChatStore& s, const fs::path&) {
         // A failed ASSERT leaves only the lambda it stands in, so the loop below would still go
         // on to the second save.
         ASSERT_TRUE(changed(s, [](SessionRecord& r) {
           r.title = "renamed";
           r.title_source = TitleSource::User;
         }));
       }},
      {"settings changed",
       [](ChatStore& s, const fs::path&) {
         ASSERT_TRUE(changed(s, [](SessionRecord& r) {
           SessionModelSettings settings;
           settings.thinking_level = "high";
           r.settings = settings;
         }));
       }},
      {"attachments added",
       [](ChatStore& s, const fs::path&) {
         ASSERT_TRUE(changed(s, [](SessionRecord& r) {
           r.attachments.push_back(
               *Attachment::from_value(Json{{"id", "att"}, {"name", "n"}, {"kind", "file"}, {"path", "att"}, {"size", 7}}));
           // Set by hand to match the size of 7 given to the attachment above.
           r.attachments_bytes = 7;
         }));
       }},
      {"marker inverted",
       [](ChatStore& s, const fs::path&) {
         ASSERT_TRUE(changed(s, [](SessionRecord& r) {
           for (auto& m : r.messages) {
             // CarryBasis carries only "inverted", so the extra key "other" shows whether a full
             // read treats the rest of the details the same way.
             if (auto* mk = m.marker()) mk->details = Json{{"inverted", true}, {"other", 1}};
           }
         }));
       }},
      {"message appended by another writer",
       [](ChatStore& s, const fs::path&) { ASSERT_TRUE(changed(s, [](SessionRecord& r) { r.messages.push_back(user("msg_other")); })); }},
      {"file replaced by a newer version",
       [](ChatStore&, const fs::path& file) {
         // What matters here is not which answer a newer version gets, but that both stores give
         // the same one and leave the file in the same state.
         ASSERT_TRUE(core::fsio::atomic_write(file, R"({"id": "chat_k", "version": 2, "messages": []})"));
       }},
      {"file replaced by hand",
       [](ChatStore& s, const fs::path& file) {
         // The added message is one the turn has never seen, so it can't be covered by side fields
         // alone.
         auto o = s.load("chat_k");
         ASSERT_TRUE(o && o->loaded());
         SessionRecord r = *o->loaded();
         r.title = "edited elsewhere";
         r.messages.push_back(user("msg_hand"));
         // Two levels up from the session file is the data folder, so this second store works on
         // the same files but with a cache of its own.
         ChatStore other(core::DataDir(file.parent_path().parent_path()));
         // A plain save: written as another program would, not kept.
         ASSERT_TRUE(other.save(r));
       }},
      {"file corrupt",
       [](ChatStore&, const fs::path& file) { ASSERT_TRUE(core::fsio::atomic_write(file, R"({"id": "chat_k", "messages": nul)")); }},
      {"file gone", [](ChatStore&, const fs::path& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 is the warm run and index 1 the cold one, following the order of the inner loop.
    std::vector<std::expected<void, StoreError>> results;
    std::vector<std::map<std::string, std::string>> folders;
    for (bool warm : {true, false}) {
      TempDir tmp;
      core::DataDir data(tmp.path());
      // A fixed clock keeps any time the store writes equal in both runs; otherwise the bytes
      // could differ for no real reason.
      core::FixedClock clock = core::FixedClock::at_millis(1700000000000);
      ChatStore store(data, clock);
      const fs::path file = data.chats_dir() / "chat_k.json";

      ASSERT_TRUE(store.save(SessionRecord::create("chat_k", "first", "now")));
      auto o = store.load("chat_k");
      ASSERT_TRUE(o && o->loaded());
      // The turn works on its own copy from here on, so it knows nothing of what `meanwhile`
      // writes to the file.
      SessionRecord turn = *o->loaded();
      turn.messages.push_back(user("msg_1"));
      turn.messages.push_back(marker("mk_1"));
      // This is the write whose side fields the warm store keeps.
      ASSERT_TRUE(store.save_carrying(turn));

      c.meanwhile(store, file);

      // The new message makes the last save a real change even in the case where nothing happened
      // in between.
      turn.messages.push_back(user("msg_2"));
      turn.updated_at = "later";
      if (warm) {
        results.push_back(store.save_carrying(turn));
      } else {
        // Built after `meanwhile` has run, so its cache is empty and it has nothing but the file
        // to go by.
        ChatStore cold(data, clock);
        results.push_back(cold.save_carrying(turn));
      }
      folders.push_back(folder_bytes(data.chats_dir()));
    }
    // A save may fail in some cases, and that is fine as long as both fail. The messages are
    // compared only then, since error() may not be called on a result that holds a value.
    ASSERT_EQ(results[0].has_value(), results[1].has_value());
    if (!results[0]) {
      EXPECT_EQ(results[0].error().message(), results[1].error().message());
    }
    EXPECT_EQ(folders[0], folders[1]);
  }
}

TEST(ChatStoreConcurrency, ASessionHeldByOneWriterDoesNotStopAnother) {
  TempDir tmp;
  core::DataDir data(tmp.path());
  ChatStore store(data);
  for (const char* id : {"chat_a", "chat_b"}) ASSERT_TRUE(store.save(SessionRecord::create(id, "t", "now")));

  auto held = store.guard("chat_a");  // as if chat_a's writer were stuck in its flush
  auto other = std::async(std::launch::async, [&] {
    // Goes through load, save_carrying, update and remove in turn, so a lock shared between
    // sessions in any of them would stall this task.
    auto o = store.load("chat_b");
    SessionRecord r = *o->loaded();
    r.messages.push_back(user("msg_b"));
    bool ok = store.save_carrying(r).has_value();
    ok = ok && store.update("chat_b", [](SessionRecord& rec) -> std::expected<void, StoreError> {
      rec.title = "b";
      return {};
    }).has_value();
    return ok && store.remove("chat_b").has_value();
  });
  // The 30 seconds are only an upper bound for slow machines; the wait ends as soon as the task is
  // done.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "chat_b waited for chat_a's lock";
  EXPECT_TRUE(other.get());

  // The same session still waits for its holder.
  auto same = std::async(std::launch::async, [&] {
    return store.update("chat_a", [](SessionRecord& rec) -> std::expected<void, StoreError> {
      rec.title = "a";
      return {};
    });
  });
  // Here the timeout is the expected result, so this line takes the full 200 ms on each passing
  // run.
  EXPECT_EQ(same.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Assigning an empty Held releases chat_a. Without it the get() below would wait forever.
  held = SessionLocks::Held();
  ASSERT_TRUE(same.get());
}

TEST(SessionLocks, EntriesLastOnlyWhileHeldOrAwaited) {
  SessionLocks locks;
  // Each `held` ends with its round, so the count is 1 every time instead of growing to 1000.
  for (int i = 0; i < 1000; ++i) {
    auto held = locks.lock("chat_" + std::to_string(i));
    EXPECT_EQ(locks.live_entries(), 1u);
  }
  EXPECT_EQ(locks.live_entries(), 0u);

  auto first = locks.lock("chat_x");
  // Moving hands the hold over without adding an entry, and the emptied `first` must not release
  // it.
  auto moved = std::move(first);
  EXPECT_EQ(locks.live_entries(), 1u);
  moved = SessionLocks::Held();
  EXPECT_EQ(locks.live_entries(), 0u);
}

}  // namespace
}  // namespace veltrani::store
