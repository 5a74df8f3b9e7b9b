/*
 * Drives ChatStore against a temporary folder and checks three things: the outcome returned, the
 * exact bytes left on disk and the warnings logged. Tests plant files either through the store or
 * with write(), which goes round it, so that both the store's kept records and its real reads are
 * exercised. Where a test needs an answer that owes nothing to kept records, it opens a second
 * ChatStore on the same folder. The readdir replacement is steered by two globals that outlive a
 * test, so whoever arms it must disarm it.
 */
#include "store/session/store.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/fsio.h"
#include "logging/log.h"
#include "store/session/nesting.h"
#include "store/session/testing/test_util.h"

// readdir fails on demand, as a damaged folder or a network file system can
// make it fail: after `good_reads` calls that work, the next `failing_reads`
// calls (every later one when negative) return null with EIO. Disarmed while
// `good_reads` is negative.
namespace {
int good_reads = -1;
int failing_reads = 0;
}  // namespace

// Defined in the test program, this takes the place of the C library's readdir for the store's
// listing, which needs no hook of its own.
extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  // RTLD_NEXT looks past this definition to the next one, the real readdir; a plain call by name
  // would recurse. The lookup happens once, on the first call.
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  // With good_reads 3 and failing_reads 2, calls one to three pass and count down to 0, calls four
  // and five fail, and from the sixth on failing_reads is 0 and reads pass again. A failing call
  // does not touch the stream, so no entry is lost.
  if (good_reads == 0 && failing_reads != 0) {
    if (failing_reads > 0) --failing_reads;
    errno = EIO;
    return nullptr;
  }
  if (good_reads > 0) --good_reads;
  return real(dir);
}

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using core::Json;

using store::testing::TempDir;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, not a failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes behind the store's back, as another program would. A failed ASSERT here ends this helper
// only, not the test that called it.
void write(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(core::fsio::atomic_write(p, bytes)); }

// A change's own error type, built from the store's as updates require.
struct Err {
  // Taken when the load or the save around a change fails; the string constructor is for the
  // change's own refusals.
  explicit Err(StoreError e) : text(e.message()) {}
  explicit Err(std::string t) : text(std::move(t)) {}
  std::string text;
};

class ChatStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  core::DataDir data{tmp.path()};
  core::FixedClock clock = core::FixedClock::at_millis(1700000000000);
  // Declared last because it is built from the members above and keeps a pointer to the clock:
  // members are destroyed in reverse order, so the clock outlives the store.
  ChatStore store{data, clock};
  fs::path file(std::string_view id) { return data.chats_dir() / (std::string(id) + ".json"); }

  // Hands the test a record of its own: the non-const loaded() first copies a record shared with
  // the store, so changing or moving the result leaves the kept one alone.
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
  // The stamp goes into the file only; the caller's record still has no version.
  EXPECT_FALSE(rec.version);
  // Pins the format byte by byte: key order, two-space indent, the version last and a final
  // newline.
  EXPECT_EQ(slurp(file("chat_a")),
            "{\n  \"id\": \"chat_a\",\n  \"title\": \"t\",\n  \"createdAt\": \"now\",\n  \"updatedAt\": \"now\",\n"
            "  \"messages\": [],\n  \"version\": 1\n}\n");

  // Version 0 is below kVersion, so the file is read as usual, and the next save brings it up to
  // 1.
  write(file("chat_b"), R"({"id": "chat_b", "version": 0})");
  auto b = loaded("chat_b");
  ASSERT_TRUE(store.save(b));
  EXPECT_NE(slurp(file("chat_b")).find("\"version\": 1"), std::string::npos);
}

TEST_F(ChatStoreTest, ARecordThatCannotBeWrittenLeavesTheFileAsItWas) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_w", "t", "now")));
  const std::string before = slurp(file("chat_w"));
  // The byte 0xff never occurs in UTF-8, so the title cannot be put into JSON and the save has to
  // fail before it replaces the file.
  auto bad = SessionRecord::create("chat_w", "not UTF-8 \xff", "now");
  auto r = store.save(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Corrupt>()) << r.error().message();
  EXPECT_EQ(slurp(file("chat_w")), before);
}

TEST_F(ChatStoreTest, NewerVersionReadsAsAbsentAndIsNeverTouched) {
  // One above kVersion is enough to be refused.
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
  // A too new session is no error to update(): change_locked finds no record and returns an empty
  // Out, which for a void change is false.
  auto u = store.update("chat_n", [&](SessionRecord&) -> std::expected<void, StoreError> {
    called = true;
    return {};
  });
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u);
  EXPECT_FALSE(called);

  // Unlike update(), a carrying save must report the refusal, since the caller holds a record that
  // was not stored.
  auto turn = SessionRecord::create("chat_n", "turn copy", "now");
  auto saved = store.save_carrying(turn);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<StoreError::Other>());
  EXPECT_EQ(slurp(file("chat_n")), bytes);
}

// A newer build may change the shape of a file as well as its version: the
// raw "version" decides, before the record is read, so that a file this
// build cannot read is never taken for a damaged one and written over.
TEST_F(ChatStoreTest, ANewerVersionWinsOverAShapeThisBuildCannotRead) {
  struct Case {
    const char* doc;
    std::uint32_t found;
  };
  // The second column is the version reported. 4294967296 is one more than a 32-bit unsigned
  // number can hold and 18446744073709551616 is one more than a 64-bit one; both come back as the
  // 32-bit maximum, 4294967295. The fraction 2.5 is reported as 3. The odd shapes beside them
  // would fail as damaged if the record were read first.
  const Case cases[] = {
      {R"({"id": "chat_n", "version": 2, "messages": {"newShape": true}})", 2},
      {R"({"messages": 7, "version": 3})", 3},
      {R"({"id": "chat_n", "version": 4294967296})", 4294967295u},
      {R"({"id": "chat_n", "version": 18446744073709551616})", 4294967295u},
      {R"({"id": "chat_n", "version": 2.5, "title": null})", 3},
  };
  for (const auto& c : cases) {
    write(file("chat_n"), c.doc);
    // A new capture for each case, so that the count of one below covers this load alone.
    logging::ScopedCapture capture;
    auto o = store.load("chat_n");
    ASSERT_TRUE(o) << c.doc << ": " << o.error().message();
    ASSERT_TRUE(o->too_new()) << c.doc;
    EXPECT_EQ(o->too_new()->version, c.found) << c.doc;
    ASSERT_EQ(capture.records().size(), 1u) << c.doc;
    EXPECT_EQ(capture.records()[0].field("supported"), "1");

    auto turn = SessionRecord::create("chat_n", "turn copy", "now");
    EXPECT_FALSE(store.save_carrying(turn)) << c.doc;
    EXPECT_EQ(slurp(file("chat_n")), c.doc);
    // A copy under this name would mean that save_carrying took the newer file for a damaged one.
    // The fixed clock makes the name known in advance.
    EXPECT_FALSE(fs::exists(data.chats_dir() / "chat_n.json.corrupt-1700000000000")) << c.doc;
  }
  // Versions of ours or older still go through the record's own checks.
  for (const char* doc : {R"({"id": "chat_n", "version": -1})", R"({"id": "chat_n", "version": "2"})"}) {
    // Neither a negative number nor a string counts as a newer version, so both go on to the
    // record's checks and end as Corrupt.
    write(file("chat_n"), doc);
    auto o = store.load("chat_n");
    ASSERT_FALSE(o) << doc;
    EXPECT_TRUE(o.error().is<StoreError::Corrupt>()) << doc;
  }
}

// Arguments a model nests deeply can push a stored message past the depth
// the reader accepts. Such a save must fail before it writes, or the session
// could never be opened again.
TEST_F(ChatStoreTest, ARecordNestedTooDeepToReadBackIsNotWritten) {
  std::string args = R"("leaf")";
  // Each pass wraps one more array round the leaf: two passes give [["leaf"]]. The loop stops
  // exactly at the limit.
  for (std::size_t i = 0; i < kMaxToolArgumentsDepth; ++i) args = "[" + args + "]";
  const std::string doc = R"({"id": "chat_d", "messages": [{"role": "assistant", "id": "m1", "content": [)"
                          R"({"type": "toolCall", "id": "c1", "name": "read", "arguments": )" +
                          args + "}]}]}";
  write(file("chat_d"), doc);
  SessionRecord rec = loaded("chat_d");  // the deepest arguments that still fit
  ASSERT_TRUE(store.save(rec));
  const std::string before = slurp(file("chat_d"));
  ASSERT_TRUE(store.load("chat_d"));

  auto* assistant = rec.messages.at(0).assistant();
  ASSERT_NE(assistant, nullptr);
  auto* call = assistant->content.at(0).as_tool_call();
  ASSERT_NE(call, nullptr);
  // One array more than the limit, made in memory where no reader has checked the depth.
  call->arguments = Json::array({std::move(call->arguments)});
  auto r = store.save(rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt store file " + file("chat_d").string() +
                                     ": serialize: nested deeper than 128 levels");
  EXPECT_EQ(slurp(file("chat_d")), before);
  // The file on disk still loads here, so this save gets as far as carrying its fields and fails
  // only when the record is written.
  EXPECT_FALSE(store.save_carrying(rec));
  EXPECT_EQ(slurp(file("chat_d")), before);
}

TEST_F(ChatStoreTest, UnsafeIds) {
  // One id for each way out of the allowed set: a parent path, nothing at all, a space, a dot and
  // a slash. All the calls below go through path_for(); exists() answers false where the others
  // give its error.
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
  // No sessions gives an empty list rather than an error, even when the folder itself does not
  // exist.
  EXPECT_EQ(store.list_ids().value(), std::vector<std::string>{});
  // Only the first two names count. ".json" has no stem, "notes.txt" has another extension, "bad
  // id" holds a space, and the last two, a temporary file and a corrupt copy, do not end in
  // ".json".
  for (const char* name : {"chat_b.json", "chat_a.json", ".json", "notes.txt", "bad id.json", ".chat_a.json.0123456789abcdef.tmp",
                           "chat_a.json.corrupt-17"}) {
    write(data.chats_dir() / name, "{}");
  }
  // The names were written b first, so this checks the sort too. Listing goes by name and never
  // opens the files, whose "{}" is no proper record.
  EXPECT_EQ(store.list_ids().value(), (std::vector<std::string>{"chat_a", "chat_b"}));
  EXPECT_TRUE(store.exists("chat_a"));
  EXPECT_TRUE(store.remove("chat_a"));
  EXPECT_FALSE(store.exists("chat_a"));
  // Removing a session that is already gone succeeds, because unlink's ENOENT is taken as done.
  EXPECT_TRUE(store.remove("chat_a"));
  EXPECT_TRUE(store.load("chat_a")->missing());
}

TEST_F(ChatStoreTest, ListSkipsEntriesThatCannotBeRead) {
  for (const char* name : {"chat_a.json", "chat_b.json", "chat_c.json", "chat_d.json"}) write(data.chats_dir() / name, "{}");
  struct Case {
    int good;     // reads before the failures start (".", ".." and the four names make six)
    int failing;  // negative: every later read fails
    bool gives_up;
  };
  // A passing failure loses nothing; a folder that keeps failing ends the
  // listing with what was read before.
  const Case cases[] = {{0, 1, false}, {3, 2, false}, {6, -1, true}};
  // The store gives up at the fourth failure in a row. One failure, or two after three good reads,
  // stays below that, and the next good read sets its count back to 0. In the last case all six
  // entries are read first; then three failures are logged as skipped and the fourth ends the
  // listing.
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    failing_reads = c.failing;
    // Set last, because a good_reads of 0 or more is what arms the replacement.
    good_reads = c.good;
    auto ids = store.list_ids();
    // Disarmed before any check, since an ASSERT may leave the test at once and later folder reads
    // would still fail.
    good_reads = -1;
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<std::string>{"chat_a", "chat_b", "chat_c", "chat_d"})) << c.good;
    const auto records = capture.records();
    ASSERT_FALSE(records.empty()) << c.good;
    for (const auto& r : records) {
      EXPECT_EQ(r.level, logging::Level::Warn);
      EXPECT_EQ(r.field("dir"), data.chats_dir().string());
      // Error 5 is EIO, so the logged text is that of the failed read and not of some later call.
      EXPECT_NE(r.field("error").find("(os error 5)"), std::string::npos) << r.field("error");
    }
    // The loop ends right after the giving-up warning, so that one can only be the last record.
    EXPECT_EQ(records.back().message.find("cannot be read further") != std::string::npos, c.gives_up) << c.good;
  }
}

TEST_F(ChatStoreTest, LoadRefusesAFileWhoseIdIsNotItsName) {
  // Valid JSON under the wrong name: load() compares the stored id with the one asked for and
  // answers Corrupt.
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
  // A save picks its file by the record's own id, so an accepted record would have created
  // chat_b.json.
  EXPECT_FALSE(store.exists("chat_b"));
}

TEST_F(ChatStoreTest, UpdateChangesUnderTheLockAndAFailedChangeWritesNothing) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_u", "t", "now")));
  const std::string before = slurp(file("chat_u"));

  // Changes the record before it fails, so that a half-done change would show if it were kept
  // anywhere.
  auto refuse = [](SessionRecord& r) -> std::expected<int, Err> {
    r.title = "half done";
    return std::unexpected(Err(std::string("refused")));
  };
  auto failed = store.update("chat_u", refuse);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "refused");
  auto failed_taking = store.update_taking("chat_u", refuse);
  ASSERT_FALSE(failed_taking);
  EXPECT_EQ(failed_taking.error().text, "refused");
  EXPECT_EQ(slurp(file("chat_u")), before);
  // The file alone does not prove enough: the store may hand a change its kept record to alter in
  // place, so a later load must not find "half done" in memory either.
  EXPECT_EQ(loaded("chat_u").title, "t");

  auto ok = store.update("chat_u", [](SessionRecord& r) -> std::expected<std::size_t, Err> {
    r.title = "renamed";
    return r.title.size();
  });
  ASSERT_TRUE(ok);
  // The length of "renamed" is 7. The value comes in an optional because a missing session gives
  // none.
  EXPECT_EQ(*ok, std::optional<std::size_t>(7));
  EXPECT_EQ(loaded("chat_u").title, "renamed");

  auto missing = store.update("chat_none", [](SessionRecord&) -> std::expected<int, Err> { return 1; });
  ASSERT_TRUE(missing);
  // Two layers: the expected holds a value, meaning no error, and the optional inside it is empty.
  EXPECT_FALSE(*missing);

  write(file("chat_bad"), "{");
  auto corrupt = store.update("chat_bad", [](SessionRecord&) -> std::expected<int, Err> { return 1; });
  ASSERT_FALSE(corrupt);
  // The store's own error reached the caller through Err's constructor from StoreError.
  EXPECT_NE(corrupt.error().text.find("corrupt store file"), std::string::npos);
}

// A writer that goes on with its record gets what it saved, the file holds
// it, and a carrying save after it still carries what others wrote.
TEST_F(ChatStoreTest, UpdateTakingHandsBackTheSavedRecord) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_k", "t", "now")));
  ASSERT_TRUE(store.load("chat_k"));  // a parse kept, now taken to change

  auto taken = store.update_taking("chat_k", [](SessionRecord& r) -> std::expected<int, Err> {
    r.messages.push_back(StoredMessage(UserMessage{"msg_in", "an input", {}}));
    return 7;
  });
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  // These names refer into `taken`, so the changes and the move below act on the record inside it.
  auto& [value, record] = **taken;
  EXPECT_EQ(value, 7);
  // The save stamps only the file; update_taking then sets the version on the record, so that it
  // equals what a parse would give.
  EXPECT_EQ(record.version, ChatStore::kVersion);
  // A separate store shares no kept records with the first, so its load has to parse the file.
  ChatStore fresh(data, clock);
  auto parsed = fresh.load("chat_k");
  ASSERT_TRUE(parsed && parsed->view());
  EXPECT_EQ(core::dump_compact(to_json(record)).value(), core::dump_compact(to_json(*parsed->view())).value());
  EXPECT_EQ(core::dump_compact(to_json(loaded("chat_k"))).value(), core::dump_compact(to_json(record)).value());

  // Another writer gets in while `record` is still in use, so `record` now has an outdated title.
  ASSERT_TRUE(store.update("chat_k", [](SessionRecord& r) -> std::expected<void, StoreError> {
    r.title = "renamed meanwhile";
    return {};
  }));
  record.messages.push_back(StoredMessage(UserMessage{"msg_reply", "a reply", {}}));
  // The title is carried into `record` first; the record is then moved into the store's keep and
  // must not be read again.
  ASSERT_TRUE(store.save_carrying(std::move(record)));
  auto after = loaded("chat_k");
  EXPECT_EQ(after.title, "renamed meanwhile");
  // The input saved by update_taking and the reply added since: messages come from the caller's
  // record, not from the other writer.
  EXPECT_EQ(after.messages.size(), 2u);

  auto missing = store.update_taking("chat_none", [](SessionRecord&) -> std::expected<int, Err> { return 1; });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A probe and a settings read answer as a load would, for files this
// store wrote (read from what it kept of them) and files it did not.
TEST_F(ChatStoreTest, ProbeAndSettingsAnswerAsALoadWould) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_mine", "t", "now")));
  ASSERT_TRUE(store.update("chat_mine", [](SessionRecord& r) -> std::expected<void, StoreError> {
    r.settings = SessionModelSettings::from_json(Json::parse(R"({"model":{"provider":"p","id":"m"},"thinkingLevel":"high"})")).value();
    return {};
  }));
  // This save drops the kept parse and leaves only the side fields of the write, so probe() and
  // settings_of() must be able to answer from those.
  ASSERT_TRUE(store.update_taking("chat_mine", [](SessionRecord& r) -> std::expected<int, StoreError> {
    r.title = "taken: nothing kept but what a carrying save needs";
    return 0;
  }));
  write(file("chat_theirs"), R"({"id": "chat_theirs", "title": "t", "settings": {"model": {"provider": "q", "id": "n"}}, "messages": []})");
  write(file("chat_plain"), R"({"id": "chat_plain", "title": "t", "messages": []})");
  write(file("chat_new"), R"({"id": "chat_new", "version": 2, "messages": []})");
  write(file("chat_bad"), "{");
  // Here the stored id differs from the name, which a load reports as Corrupt; probe() must not
  // answer from the file's mere existence.
  write(file("chat_named"), R"({"id": "chat_other", "messages": []})");
  struct Case {
    const char* id;
    const char* want;  // "yes", "no" or the error's kind
  };
  for (const auto& c : {Case{"chat_mine", "yes"}, Case{"chat_theirs", "yes"}, Case{"chat_plain", "yes"},
                        Case{"chat_none", "no"}, Case{"chat_new", "no"}, Case{"chat_bad", "corrupt"},
                        Case{"chat_named", "corrupt"}, Case{"../x", "unsafe"}}) {
    auto kind = [](const StoreError& e) -> std::string {
      if (e.is<StoreError::Corrupt>()) return "corrupt";
      if (e.is<StoreError::UnsafeId>()) return "unsafe";
      return "other";
    };
    auto got = store.probe(c.id);
    // An error gives its kind; otherwise true means "yes" and false means "no".
    EXPECT_EQ(!got ? kind(got.error()) : *got ? "yes" : "no", c.want) << c.id;

    auto settings = store.settings_of(c.id);
    // The reference answer: a new store holds nothing yet and has to read the file.
    ChatStore fresh(data, clock);
    auto load = fresh.load(c.id);
    ASSERT_EQ(settings.has_value(), load.has_value()) << c.id;
    if (!settings) {
      EXPECT_EQ(kind(settings.error()), c.want) << c.id;
      continue;
    }
    const auto* record = load->view();
    // With no record, for a missing or too new session, the settings must equal those of a session
    // that has none.
    EXPECT_EQ(settings_value(*settings), record ? settings_value(record->settings) : settings_value(std::nullopt)) << c.id;
  }
}

TEST_F(ChatStoreTest, SaveCarryingKeepsWhatOthersWroteDuringTheTurn) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_t", "first", "now")));
  // The turn's copy is taken before the rename, so it holds the old title and no annotations.
  auto turn = loaded("chat_t");

  ASSERT_TRUE(store.update("chat_t", [](SessionRecord& r) -> std::expected<void, StoreError> {
    r.title = "renamed";
    r.title_source = TitleSource::User;
    r.annotations.push_back(*Annotation::from_value(Json::parse(R"({"id":"ann","kind":"bookmark","anchor":{"messageId":"m"}})")));
    return {};
  }));

  turn.messages.push_back(StoredMessage(UserMessage{"msg_1", "hello", {}}));
  turn.updated_at = "later";
  // Title, title source and annotations come from what is on disk; messages and the update time
  // come from the turn.
  ASSERT_TRUE(store.save_carrying(turn));
  auto disk = loaded("chat_t");
  EXPECT_EQ(disk.title, "renamed");
  EXPECT_EQ(disk.title_source, TitleSource::User);
  ASSERT_EQ(disk.annotations.size(), 1u);
  ASSERT_EQ(disk.messages.size(), 1u);
  EXPECT_EQ(disk.updated_at, "later");

  // A session deleted during the turn stays deleted.
  ASSERT_TRUE(store.remove("chat_t"));
  // With the file gone the load says Missing, and the save is refused instead of creating the
  // session again.
  auto gone = store.save_carrying(turn);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "session chat_t was deleted; not saving it again");
  EXPECT_FALSE(store.exists("chat_t"));
}

TEST_F(ChatStoreTest, SaveCarryingNeverOverwritesAfterAFailedRead) {
  auto turn = SessionRecord::create("chat_io", "stale", "now");
  // A folder where the file should be: the read fails with an I/O error.
  fs::create_directories(file("chat_io") / "inner");
  // The read error is something other than "not found", so it is returned as Io before anything is
  // written. Taken for a missing or damaged file, it would give another error or a copy.
  auto r = store.save_carrying(turn);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Io>()) << r.error().message();
  EXPECT_TRUE(fs::is_directory(file("chat_io") / "inner"));
}

TEST_F(ChatStoreTest, SaveCarryingKeepsACopyOfACorruptFile) {
  // Two kinds of damage: text that is not JSON, and a good document that carries another session's
  // id.
  for (const char* damaged : {R"({"id": "chat_c", "messages": nul)", R"({"id": "chat_other"})"}) {
    // In the second pass the store still keeps the record saved in the first. It must notice from
    // the file's identity that this is no longer the file it wrote, or the new damage would be
    // lost.
    write(file("chat_c"), damaged);
    auto turn = SessionRecord::create("chat_c", "turn", "now");
    ASSERT_TRUE(store.save_carrying(turn)) << damaged;
    // The clock stands still, so both passes use the same copy name and the second copy replaces
    // the first.
    EXPECT_EQ(slurp(data.chats_dir() / "chat_c.json.corrupt-1700000000000"), damaged);
    EXPECT_EQ(loaded("chat_c").title, "turn");
    EXPECT_EQ(store.list_ids().value(), std::vector<std::string>{"chat_c"});
  }
}

// Many writers on one session at once while a turn saves its own copy
// repeatedly: nothing any of them wrote may be lost.
TEST_F(ChatStoreTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(store.save(SessionRecord::create("chat_x", "t", "now")));
  // Six writers with 15 updates each make 90 updates, against 30 saves by the turn.
  constexpr int kThreads = 6, kEach = 15, kTurnSaves = 30;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ChatStore copy = store;  // copies share the lock
      for (int i = 0; i < kEach; ++i) {
        // Unique for each update, for example "w2_7", so no two entries share an id.
        const std::string id = "w" + std::to_string(t) + "_" + std::to_string(i);
        auto r = copy.update("chat_x", [&](SessionRecord& rec) -> std::expected<void, StoreError> {
          if (t % 2 == 0) {
            rec.annotations.push_back(*Annotation::from_value(
                Json{{"id", id}, {"kind", "bookmark"}, {"anchor", {{"messageId", "m"}}}}));
          } else {
            rec.attachments.push_back(*Attachment::from_value(
                Json{{"id", id}, {"name", "n"}, {"kind", "file"}, {"path", id}, {"size", 1}}));
            // The stored total has to follow the list in the same change, as both are saved
            // together.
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
    // Loaded once and never again: whatever the writers add reaches this copy only through
    // save_carrying, which carries it in before each save.
    auto rec = loaded("chat_x");
    for (int i = 0; i < kTurnSaves; ++i) {
      rec.messages.push_back(StoredMessage(UserMessage{"msg_" + std::to_string(i), "x", {}}));
      // The lvalue overload leaves `rec` usable for the next round; the store keeps a copy.
      ASSERT_TRUE(store.save_carrying(rec));
    }
  });
  // Destroying a jthread joins it, so all writers are done here; the plain std::thread needs its
  // own join.
  threads.clear();
  turn.join();

  auto rec = loaded("chat_x");
  EXPECT_EQ(rec.messages.size(), static_cast<std::size_t>(kTurnSaves));
  // Threads 0, 2 and 4 add annotations: (6 + 1) / 2 is 3 in whole numbers, times 15 is 45. The
  // added 1 rounds up, as an odd number of threads has one more even index.
  EXPECT_EQ(rec.annotations.size(), static_cast<std::size_t>((kThreads + 1) / 2 * kEach));
  EXPECT_EQ(rec.attachments.size(), static_cast<std::size_t>(kThreads / 2 * kEach));
  // Each attachment has size 1, so the total in bytes equals their number, 45.
  EXPECT_EQ(rec.attachments_bytes, rec.attachments.size());
  // The turn may have started with the title "t". A first letter "w" shows that a writer's title
  // won over the turn's old copy.
  EXPECT_EQ(rec.title.front(), 'w');
}

}  // namespace
}  // namespace veltrani::store
