/*
 * These tests run the store's JSON file functions against real files, with a fresh temporary
 * folder for each test. Most put exact bytes on disk with `put`, read them back through the typed
 * or untyped readers, and compare values, error kinds and texts; the writer tests go the other way
 * and compare the bytes that `slurp` returns. The last test forks writer processes and kills them
 * to check what survives on disk. The folder and the file mode mask are set before each test and
 * undone after it, so tests share no files.
 */
#include "store/jsonio/jsonio.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/fsio.h"
#include "logging/log.h"

namespace veltrani::store::jsonio {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A typed record with the customization point in its own namespace.
struct Note {
  // The two member names are also the JSON keys, and the `id`-then-`n` order of `to_json` is part
  // of the exact ledger bytes compared further down.
  std::string id;
  std::uint64_t n = 0;
  // Fields are checked in order, so a record that lacks both reports only `id`. The error is a
  // plain string, which takes the branch of `from_document` that wraps it as Corrupt with the
  // file's path.
  static std::expected<Note, std::string> from_json(const Json& j) {
    auto id = core::json::get_string(j, "id");
    if (!id) return std::unexpected(id.error());
    auto n = core::json::get_u64(j, "n");
    if (!n) return std::unexpected(n.error());
    return Note{*id, *n};
  }
};
Json to_json(const Note& note) { return Json{{"id", note.id}, {"n", note.n}}; }

// Each test gets its own instance, so `dir_` never carries files from one test to the next.
class JsonioTest : public testing::Test {
 protected:
  void SetUp() override {
    // The mask is process-wide and inherited from whoever starts the tests. Fixing it at 022 makes
    // the 0644 expected in WholeFileLayoutAndModes hold everywhere; the old value is kept for
    // TearDown.
    old_mask_ = ::umask(022);
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/veltrani-jsonio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_mask_);
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes the bytes directly, past the code under test, and replaces a file of the same name. The
  // stream is a temporary that closes at the end of its statement, so the bytes can be read by the
  // time the path is returned. The folder must already exist.
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A failed read makes `value()` throw, which fails the test instead of comparing against an
  // empty string.
  static std::string slurp(const fs::path& p) { return core::fsio::read_file(p).value(); }

  fs::path dir_;
  mode_t old_mask_ = 0;
};

TEST_F(JsonioTest, ReadJsonOutcomes) {
  EXPECT_EQ(read_json(dir_ / "missing.json").value(), std::nullopt);

  // The NUL case gives its length, 7 + 1 + 7 = 15 bytes. Without it the string would stop at the
  // NUL and hold only the valid first document.
  struct Case {
    std::string bytes;
    bool corrupt;
  };
  // A NUL after the value must not end the document with the rest unread.
  const Case cases[] = {{"", true},
                        {"{\"a\":1} {\"b\":2}", true},
                        {std::string("{\"a\":1}\0{\"b\":2}", 15), true},
                        {"  {\"a\": 1}\n\n", false}};
  for (const auto& c : cases) {
    fs::path p = put("doc.json", c.bytes);
    auto r = read_json(p);
    if (c.corrupt) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_TRUE(r.error().is<StoreError::Corrupt>());
      EXPECT_TRUE(r.error().message().starts_with("corrupt store file " + p.string() + ": ")) << r.error().message();
    } else {
      ASSERT_TRUE(r);
      // The first dereference opens the expected, the second the optional. The parentheses round
      // the Json value keep the macro from splitting it at the comma inside the braces.
      EXPECT_EQ(**r, (Json{{"a", 1}}));
    }
  }

  // A folder exists but cannot be read as a file, so it must be an Io error and not the absent
  // result that a missing file gives.
  auto folder = read_json(dir_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is<StoreError::Io>());
}

TEST_F(JsonioTest, DamagedCredentialErrorHoldsNoDocumentBytes) {
  fs::path p = put("chatgpt-credentials.json", "{\n  \"refreshToken\": \"rt-SECRETVALUE\n");
  auto r = read_json(p);
  ASSERT_FALSE(r);
  std::string text = r.error().message();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" at line 2 column 34")) << text;
}

TEST_F(JsonioTest, TypedRecordsAndTheirErrors) {
  ASSERT_TRUE(write_json_atomic(dir_ / "n.json", Note{"a", 3}));
  auto back = read_json<Note>(dir_ / "n.json");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->id, "a");
  EXPECT_EQ((*back)->n, 3u);

  // The second record shows that a repeated key is still visible to `from_json` after parsing, so
  // it is refused instead of one value silently winning.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"id":"a"})", "missing field `n`"},
      {R"({"id":"a","n":1,"n":2})", "duplicate field `n`"},
  };
  for (const auto& [bytes, want] : bad) {
    fs::path p = put("bad.json", bytes);
    auto r = read_json<Note>(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "corrupt store file " + p.string() + ": " + want);
  }
}

TEST_F(JsonioTest, LenientReadWarnsOnlyForDamagedDocuments) {
  // The capture must start before the reads, since it is what the warnings are counted from.
  logging::ScopedCapture capture;
  fs::path bad = put("settings.json", "{nope");
  EXPECT_EQ(read_json_lenient(bad), std::nullopt);
  EXPECT_EQ(read_json_lenient(dir_), std::nullopt);
  EXPECT_EQ(read_json_lenient(dir_ / "missing.json"), std::nullopt);
  fs::path typed = put("typed.json", R"({"id":"a"})");
  EXPECT_FALSE(read_json_lenient<Note>(typed).has_value());

  auto records = capture.records();
  // Four reads fail but only two warn: the broken text and the record without `n`. The folder and
  // the missing file stay silent.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message, "corrupt JSON ignored (first-boot semantics)");
  EXPECT_EQ(records[0].field("path"), bad.string());
  EXPECT_NE(records[0].field("error").find(" at line 1 column "), std::string::npos);
  // The field holds the bare Corrupt message, without the "corrupt store file" prefix, because the
  // path is logged in a field of its own.
  EXPECT_EQ(records[1].field("error"), "missing field `n`");

  fs::path good = put("ok.json", R"({"a":[1]})");
  EXPECT_EQ(read_json_lenient(good), (Json{{"a", {1}}}));
}

TEST_F(JsonioTest, WholeFileLayoutAndModes) {
  // `title` is set before `tags`, the reverse of alphabetical order, so the expected text also
  // proves that keys keep the order in which they were added.
  Json v = Json::object();
  v["title"] = "Photosynthesis";
  v["tags"] = Json::array();
  // The folder `a` does not exist yet; the write has to create it.
  ASSERT_TRUE(write_json_atomic(dir_ / "a" / "doc.json", v));
  EXPECT_EQ(slurp(dir_ / "a" / "doc.json"), "{\n  \"title\": \"Photosynthesis\",\n  \"tags\": []\n}\n");

  struct stat st {};
  ASSERT_TRUE(write_json_secret(dir_ / "auth.json", Json{{"KEY", "v"}}));
  ASSERT_EQ(::stat((dir_ / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a" / "doc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(JsonioTest, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  fs::path p = dir_ / "doc.json";
  ASSERT_TRUE(write_json_atomic(p, Json{{"v", 1}}));
  const std::string before = slurp(p);
  // The byte 0xC3 opens a two-byte character that never gets its second byte, so the string is not
  // valid UTF-8.
  Json bad = {{"v", "x\xc3"}};
  auto whole = write_json_atomic(p, bad);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().message().starts_with("corrupt store file " + p.string() + ": serialize: "));
  EXPECT_EQ(slurp(p), before);

  fs::path ledger = dir_ / "l.jsonl";
  // The good record comes first, so this fails if any line reaches the disk before the whole batch
  // has been turned into text.
  std::vector<Json> batch = {Json{{"ok", 1}}, bad};
  EXPECT_FALSE(append_jsonl_all(ledger, batch));
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_FALSE(rewrite_jsonl(p, batch));
  EXPECT_EQ(slurp(p), before);
  // The one entry left is doc.json: the refused writes made neither a ledger nor a stray temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(JsonioTest, LedgerLines) {
  struct Case {
    std::string name, bytes;
    std::size_t records;
    std::uint64_t skipped;
  };
  // The first two cases end with `valid2` and no line feed, so they also check that an
  // unterminated last line still counts as a record when it is whole.
  const std::string valid1 = R"({"id":"a","n":1})", valid2 = R"({"id":"b","n":2})";
  // In the case refused by the type, both bad lines are valid JSON: one lacks `n` and the other is
  // an array, so skipping covers more than parse errors. The Unicode blank line is U+3000 and
  // U+00A0, which count as white space and are not skipped lines.
  const Case cases[] = {
      {"mixed", valid1 + "\n\n   \n{broken\n" + valid2, 2, 1},
      {"crlf", valid1 + "\r\n\r\n   \r\n{broken\r\n" + valid2, 2, 1},
      {"torn inside a character", valid1 + "\n" + R"({"id":"caf)" "\xc3", 1, 1},
      {"invalid byte mid-file", valid1 + "\n{\"id\":\"\xff\",\"n\":1}\n" + valid2 + "\n", 2, 1},
      {"refused by the type", valid1 + "\n{\"id\":\"c\"}\n[1]\n", 1, 2},
      {"unicode blank line", valid1 + "\n\xe3\x80\x80\xc2\xa0\n", 1, 0},
      {"NUL after the record", valid1 + "\n" + valid2 + std::string("\0 tail", 6) + "\n", 1, 1},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = read_jsonl<Note>(put("ledger.jsonl", c.bytes));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->records.size(), c.records) << c.name;
    EXPECT_EQ(r->skipped_lines, c.skipped) << c.name;
  }
  auto missing = read_jsonl<Note>(dir_ / "missing.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->records.empty());
  // A missing ledger reads as empty, but a folder in its place is an error.
  EXPECT_FALSE(read_jsonl(dir_));
}

TEST_F(JsonioTest, AppendAndRewrite) {
  fs::path p = dir_ / "graph" / "deep" / "nodes.jsonl";
  // The parent folder is checked too, because an empty batch must return before any folder is
  // made.
  EXPECT_TRUE(append_jsonl_all(p, std::vector<Note>{}));
  EXPECT_FALSE(fs::exists(p.parent_path()));

  ASSERT_TRUE(append_jsonl_all(p, std::vector<Note>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(slurp(p), "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b\",\"n\":2}\n");
  // This line is sound JSON but not a Note, so it stays in the file and shows up only in the typed
  // reader's skipped count.
  ASSERT_TRUE(append_jsonl_all(p, std::vector<Json>{Json{{"x", nullptr}}}));
  EXPECT_EQ(read_jsonl<Note>(p)->records.size(), 2u);
  EXPECT_EQ(read_jsonl<Note>(p)->skipped_lines, 1u);

  // The rewrite replaces everything, including the line that the typed reader skipped.
  ASSERT_TRUE(rewrite_jsonl(p, std::vector<Note>{{"c", 3}}));
  EXPECT_EQ(slurp(p), "{\"id\":\"c\",\"n\":3}\n");
  ASSERT_TRUE(rewrite_jsonl(p, std::vector<Note>{}));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(slurp(p), "");
}

// A ledger whose last line lacks its line feed, whether edited by hand or
// torn by a crash, must not swallow the next batch's first record.
TEST_F(JsonioTest, AppendAfterALastLineWithoutALineFeed) {
  struct Case {
    std::string name, before;
    std::vector<std::string> ids;
    std::uint64_t skipped;
  };
  // In the torn case the fragment `{"id":"b` gets its own line feed, so it is the one skipped line
  // and record `c` starts on a fresh line.
  const Case cases[] = {
      {"whole last line", R"({"id":"a","n":1})", {"a", "c", "d"}, 0},
      {"torn tail", "{\"id\":\"a\",\"n\":1}\n{\"id\":\"b", {"a", "c", "d"}, 1},
      {"crlf line", "{\"id\":\"a\",\"n\":1}\r\n", {"a", "c", "d"}, 0},
      {"empty file", "", {"c", "d"}, 0},
  };
  for (const auto& c : cases) {
    fs::path p = put("ledger.jsonl", c.before);
    ASSERT_TRUE(append_jsonl_all(p, std::vector<Note>{{"c", 3}, {"d", 4}})) << c.name;
    auto r = read_jsonl<Note>(p);
    ASSERT_TRUE(r) << c.name;
    std::vector<std::string> ids;
    for (const auto& note : r->records) ids.push_back(note.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(r->skipped_lines, c.skipped) << c.name;
    // This checks only the end of the file, and blank lines are not counted as skipped, so an
    // unneeded line feed would pass here. The exact comparison after the loop is what rules it
    // out.
    EXPECT_TRUE(slurp(p).ends_with("{\"id\":\"c\",\"n\":3}\n{\"id\":\"d\",\"n\":4}\n")) << c.name;
  }
  // A file that ends well gets no blank line.
  fs::path p = put("ledger.jsonl", "{\"id\":\"a\",\"n\":1}\n");
  ASSERT_TRUE(append_jsonl_all(p, std::vector<Note>{{"c", 3}}));
  EXPECT_EQ(slurp(p), "{\"id\":\"a\",\"n\":1}\n{\"id\":\"c\",\"n\":3}\n");
}

// A child process rewrites a document and appends ledger batches in a loop
// and is killed at arbitrary moments. Every kill must leave the document
// whole (some generation's exact bytes) and the ledger readable with at most
// one torn line per kill.
TEST_F(JsonioTest, KilledWritersNeverLeaveTornFiles) {
  const fs::path doc = dir_ / "chats" / "chat_x.json";
  const fs::path ledger = dir_ / "graph" / "nodes.jsonl";
  const std::string pad(20'000, 'p');
  // The content follows from `g` alone, so the parent can rebuild the exact bytes of whichever
  // generation it finds on disk. The pad makes a batch of three records longer than 60,000 bytes.
  auto generation = [&](std::uint64_t g) { return Json{{"gen", g}, {"pad", pad}, {"tail", g * 7}}; };
  // Generation 0 is below the first `start` of 1, so the wait loop cannot mistake it for a write
  // by the child.
  ASSERT_TRUE(write_json_atomic(doc, generation(0)));

  constexpr int kKills = 40;
  std::uint64_t start = 1;
  int landed = 0;  // kills that came after the run's first write
  // The pause before each kill is (kill * 977) % 5000 microseconds, for example 977 for run 1 and
  // 862 for run 6, so the kills spread over the child's loop.
  for (int kill = 0; kill < kKills; ++kill) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::uint64_t g = start;; ++g) {
        // The child leaves through `_exit` so that it never runs the fixture's teardown, which
        // would delete the folder under the parent. Status 2 means the document write failed and 3
        // the append.
        if (!write_json_atomic(doc, generation(g))) ::_exit(2);
        std::vector<Json> batch;
        for (int i = 0; i < 3; ++i) batch.push_back(Json{{"gen", g}, {"i", i}, {"pad", pad}});
        if (!append_jsonl_all(ledger, batch)) ::_exit(3);
      }
    }
    // Let the run get going (its first document is on disk), then kill it
    // at a varying moment inside its loop.
    for (int wait = 0; wait < 5'000; ++wait) {
      auto now = read_json(doc);
      if (now && *now && (**now).at("gen").get<std::uint64_t>() >= start) break;
      ::usleep(1'000);
    }
    ::usleep(static_cast<useconds_t>((kill * 977) % 5'000));
    // Killing a child that has already exited but is not yet reaped still succeeds, so a writer
    // that failed by itself is caught by the WIFSIGNALED check below.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Reaping the child first ensures that nothing is still writing while the files are checked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

    auto read = read_json(doc);
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message());
    const Json& d = **read;
    std::uint64_t g = d.at("gen").get<std::uint64_t>();
    if (g >= start) ++landed;
    start += 1'000'000;  // each run writes generations no other run wrote
    EXPECT_EQ(slurp(doc), core::dump_pretty(generation(g)).value() + "\n") << "kill " << kill;

    auto lines = read_jsonl(ledger);
    ASSERT_TRUE(lines) << lines.error().message();
    // The ledger is kept from run to run, so torn lines add up: at most one after the first kill,
    // two after the second.
    EXPECT_LE(lines->skipped_lines, static_cast<std::uint64_t>(kill + 1));
    for (const auto& rec : lines->records) ASSERT_EQ(rec.at("pad"), pad);
  }
  // Had a kill come before its run's first write, the checks above would have passed on the
  // previous run's document, so every kill must have landed.
  EXPECT_EQ(landed, kKills);
  // A kill can leave a temporary file beside the document. That is allowed as long as its name is
  // one that `is_temp_name` recognises.
  for (const auto& e : fs::directory_iterator(doc.parent_path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "chat_x.json" || core::fsio::is_temp_name(name)) << name;
  }
}

}  // namespace
}  // namespace veltrani::store::jsonio
