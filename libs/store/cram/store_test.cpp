/*
 * Runs the store against real files in a temporary folder. Some tests go through save and inspect
 * the bytes and keys written; others place hand-written files beside the store and check what get,
 * list and remove make of them. The fixture gives every test its own root folder, and the "cram"
 * folder inside it is not created up front, so tests can also see whether an operation made it.
 */
#include "store/cram/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "logging/log.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::string read_file(const fs::path& p) {
  // Binary mode keeps line endings as they are on disk, so the text can be compared byte by byte.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives every field a value other than its default, except the subscription, so a field lost in
// writing or reading shows up as an inequality.
CramSheet full_sheet() {
  CramSheet s;
  s.id = "cram_full";
  s.exam_id = "exam_1";
  s.title = "Cram sheet \u2014 Finals";
  s.minutes = 5;
  s.created_at = "2025-03-05T12:00:00.000Z";
  s.sheet_markdown = "# Cram sheet \u2014 Finals\n\n## Cells\n\n- a\n";
  // The second section has no nodes, which checks that an empty list survives the round trip.
  s.sections = {{"Cells", {"n1", "n2"}}, {"Watch out", {}}};
  s.drill = {{"d1", "n1", "What?", "That."}, {"d2", "n2", "Why?", "Because."}};
  s.usage = {1200, 340, 0.0125, std::nullopt};
  s.source_node_ids = {"n1", "n2", "n3"};
  // Given as d2, d1 on purpose: the map sorts them, and the file is expected to hold d1 first.
  s.drill_results = {{"d2", false}, {"d1", true}};
  return s;
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class CramStoreTest : public ::testing::Test {
 protected:
  static fs::path temp_root() {
    std::string tmpl = (fs::temp_directory_path() / "cramstore-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string and not a
    // literal.
    return ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(root_, ec);
  }
  fs::path dir() const { return root_ / "cram"; }
  void put(std::string_view name, std::string_view text) const { write_file(dir() / name, text); }
  static CramSheet dated(std::string id, std::string created_at) {
    CramSheet s;
    s.id = std::move(id);
    s.created_at = std::move(created_at);
    return s;
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> out;
    for (const auto& s : store.list()) out.push_back(s.id);
    return out;
  }

  // Has to stay declared before the store: members are initialized in order of declaration, and
  // the store's path is built from this one.
  fs::path root_ = temp_root();
  CramStore store{root_ / "cram"};
};

TEST_F(CramStoreTest, ASheetRoundTripsWithAllElevenKeysInOrder) {
  ASSERT_TRUE(store.save(full_sheet()));
  const std::string text = read_file(dir() / "cram_full.json");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 12), "{\n  \"id\": \"c");  // pretty, two spaces
  const Json file = core::parse_json(text).value();
  EXPECT_EQ(keys(file), (std::vector<std::string>{"id", "examId", "title", "minutes", "createdAt", "sheetMarkdown",
                                                  "sections", "drill", "usage", "sourceNodeIds", "drillResults"}));
  // The sheet has a cost and no plan, so `subscription` must be missing as a key, not present as
  // null.
  EXPECT_EQ(keys(file["usage"]), (std::vector<std::string>{"inputTokens", "outputTokens", "costUsd"}));
  EXPECT_EQ(keys(file["drillResults"]), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(keys(file["drill"][0]), (std::vector<std::string>{"id", "nodeId", "prompt", "answer"}));
  EXPECT_EQ(store.get("cram_full"), full_sheet());
}

TEST_F(CramStoreTest, AFileWithOnlyItsIdIsASheetOfEmptyValues) {
  put("cram_bare.json", R"({"id":"cram_bare","unknown":{"kept":false}})");
  auto sheet = store.get("cram_bare");
  ASSERT_TRUE(sheet);
  CramSheet bare;
  bare.id = "cram_bare";
  // Compares with a default-constructed sheet, so each missing key must have left its field's
  // default untouched.
  EXPECT_EQ(*sheet, bare);
  EXPECT_EQ(store.list().size(), 1u);

  // Written back: all eleven keys, the unknown one gone, null exam and cost.
  ASSERT_TRUE(store.save(*sheet));
  const Json file = core::parse_json(read_file(dir() / "cram_bare.json")).value();
  EXPECT_EQ(file.size(), 11u);
  EXPECT_FALSE(file.contains("unknown"));
  EXPECT_EQ(file["examId"], nullptr);
  EXPECT_EQ(core::dump_compact(file["usage"]).value(), R"({"inputTokens":0,"outputTokens":0,"costUsd":null})");
}

TEST_F(CramStoreTest, FilesOfTheWrongShapeReadAsAbsentAndAreLogged) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view error;  // a part of the logged error
  };
  // Where a case carries an id it is "x", the same as the file name, so a name mismatch cannot be
  // what hides the sheet. The expected errors are fragments, matched anywhere in the logged text.
  const std::vector<Case> cases = {
      {"no id", R"({"title":"t"})", "missing field `id`"},
      {"a repeated key", R"({"id":"x","title":"a","title":"b"})", "duplicate field `title`"},
      {"a repeated unknown key", R"({"id":"x","extra":1,"extra":2})", "duplicate field `extra`"},
      {"a repeated key in a section", R"({"id":"x","sections":[{"heading":"a","heading":"b"}]})",
       "duplicate field `heading`"},
      {"a repeated drill result", R"({"id":"x","drillResults":{"d1":true,"d1":false}})", "duplicate field `d1`"},
      {"a null text", R"({"id":"x","title":null})", "invalid type: null"},
      {"a null heading", R"({"id":"x","sections":[{"heading":null}]})", "invalid type: null"},
      {"minutes 300", R"({"id":"x","minutes":300})", "expected u8"},
      {"minutes -1", R"({"id":"x","minutes":-1})", "expected u8"},
      {"minutes 5.0", R"({"id":"x","minutes":5.0})", "expected u8"},
      {"a fractional token count", R"({"id":"x","usage":{"inputTokens":1.5}})", "expected u64"},
      {"a negative token count", R"({"id":"x","usage":{"outputTokens":-3}})", "expected u64"},
      {"a sheet that is a list", R"([{"id":"x"}])", "expected a cram sheet"},
      {"a section that is a text", R"({"id":"x","sections":["Cells"]})", "expected a cram sheet section"},
      {"a drill item that is a number", R"({"id":"x","drill":[1]})", "expected a cram drill item"},
      {"usage that is a list", R"({"id":"x","usage":[]})", "expected a cram sheet's usage"},
      {"a result that is no boolean", R"({"id":"x","drillResults":{"d1":"yes"}})", "expected a boolean"},
      {"no JSON", R"({"id":"x",)", " at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("x.json", c.text);
    // Made anew for each case, so the first record belongs to this case's get and not to an
    // earlier file.
    logging::ScopedCapture capture;
    EXPECT_FALSE(store.get("x"));
    EXPECT_TRUE(store.list().empty());
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].message, "corrupt JSON ignored (first-boot semantics)");
    EXPECT_NE(records[0].field("error").find(c.error), std::string::npos) << records[0].field("error");
    // Removal reads the sheet first and stops when nothing readable comes back, which is why the
    // file is still there afterwards.
    EXPECT_EQ(store.remove("x"), false);
    EXPECT_TRUE(fs::exists(dir() / "x.json"));  // an unreadable file stays
  }
}

TEST_F(CramStoreTest, AnIdThatIsNotTheFileNameReadsAsAbsent) {
  // Neither name works: "cram_a" finds a file with a different id inside, and "cram_b" has no file
  // at all.
  put("cram_a.json", R"({"id":"cram_b"})");
  EXPECT_FALSE(store.get("cram_a"));
  EXPECT_FALSE(store.get("cram_b"));
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(store.remove("cram_a"), false);
  EXPECT_TRUE(fs::exists(dir() / "cram_a.json"));
}

TEST_F(CramStoreTest, ListsNewestFirstAndOnlyJsonFiles) {
  EXPECT_TRUE(store.list().empty());  // no folder yet
  put("b.json", R"({"id":"b","createdAt":"2025-03-02T00:00:00.000Z"})");
  put("a.json", R"({"id":"a","createdAt":"2025-03-02T00:00:00.000Z"})");
  put("c.json", R"({"id":"c","createdAt":"2025-03-01T00:00:00.000Z"})");
  // An empty date compares below any other text, so this sheet ends up last in the list.
  put("undated.json", R"({"id":"undated"})");
  // The extension is compared with its case, so ".JSON" does not match. The next two files have
  // the extension ".bak" and none.
  put("new.JSON", R"({"id":"new","createdAt":"2026-01-01T00:00:00.000Z"})");
  put("new.json.bak", R"({"id":"new.json","createdAt":"2026-01-01T00:00:00.000Z"})");
  put("new", R"({"id":"new","createdAt":"2026-01-01T00:00:00.000Z"})");
  // A folder passes the extension check and is left out only because it cannot be read as a sheet.
  fs::create_directories(dir() / "folder.json");
  // Listed although its name could not be asked for by id.
  put("with space.json", R"({"id":"with space","createdAt":"2025-03-03T00:00:00.000Z"})");
  // "b" precedes "a" because their dates are equal and ids then sort descending.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"with space", "b", "a", "c", "undated"}));
  EXPECT_FALSE(store.get("with space"));
  EXPECT_EQ(store.remove("with space"), false);
}

TEST_F(CramStoreTest, TheTwentyFirstSaveRemovesTheOldest) {
  for (int i = 0; i < 20; ++i) {
    char created[32];
    // s0 gets day 2 and s19 day 21, so a higher number means a newer sheet and the twenty exactly
    // fill the store.
    std::snprintf(created, sizeof created, "2025-03-%02dT00:00:00.000Z", i + 2);
    ASSERT_TRUE(store.save(dated("s" + std::to_string(i), created)));
  }
  // Equal dates: the smaller id goes first. A file that does not read is
  // never counted nor pruned.
  put("junk.json", "{");
  // Shares its date with s0, and "a_twin" is the smaller id, so it lands at index 20 and is
  // removed by the save that wrote it. The save still reports success.
  ASSERT_TRUE(store.save(dated("a_twin", "2025-03-02T00:00:00.000Z")));
  EXPECT_FALSE(fs::exists(dir() / "a_twin.json"));
  EXPECT_TRUE(fs::exists(dir() / "s0.json"));
  // Takes the front of the list and pushes s0 to index 20. That leaves s1, dated day 3, as the
  // oldest sheet kept.
  ASSERT_TRUE(store.save(dated("t_newest", "2025-04-01T00:00:00.000Z")));
  EXPECT_FALSE(fs::exists(dir() / "s0.json"));
  EXPECT_TRUE(fs::exists(dir() / "junk.json"));
  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "t_newest");
  EXPECT_EQ(ids.back(), "s1");

  // A sheet older than the twenty kept is removed by its own save.
  ASSERT_TRUE(store.save(dated("ancient", "2020-01-01T00:00:00.000Z")));
  EXPECT_FALSE(fs::exists(dir() / "ancient.json"));
}

TEST_F(CramStoreTest, UnsafeIdsAreRefusedAndDeleteAnswersOnce) {
  for (std::string_view id : {"", "../x", "a/b", "a.b"}) {
    SCOPED_TRACE(id);
    // Calls the unlocked write directly, without the guard, which is fine here because the test
    // uses a single thread.
    auto put = store.put_unlocked(dated(std::string(id), "t"));
    ASSERT_FALSE(put);
    // The error names the folder and not a file, since no file path is formed from a refused id.
    EXPECT_EQ(put.error().message(),
              "corrupt store file " + dir().string() + ": unsafe cram sheet id " + core::utf8::debug_quoted(id));
    EXPECT_FALSE(store.get(id));
  }
  // The refusals came before any write, so not even the folder exists.
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_TRUE(store.save(dated("gone", "t")));
  // The same id means the same file, so the second save overwrites the first and the list still
  // holds one sheet.
  ASSERT_TRUE(store.save(dated("gone", "u")));  // replaced whole
  EXPECT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.remove("gone"), true);
  // The second removal finds no sheet to read and answers false, not an error.
  EXPECT_EQ(store.remove("gone"), false);
}

TEST_F(CramStoreTest, TheViewsLeaveOutTheDrillResults) {
  CramSheet sheet = full_sheet();
  const Json summary = sheet.to_summary_value();
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"id", "examId", "title", "minutes", "createdAt", "sections",
                                                     "usage", "sourceNodeIds"}));
  const Json full = sheet.to_value();
  // The text and the drill come last here, whereas the stored file has them in the middle.
  EXPECT_EQ(keys(full), (std::vector<std::string>{"id", "examId", "title", "minutes", "createdAt", "sections", "usage",
                                                  "sourceNodeIds", "sheetMarkdown", "drill"}));
  // The reverse of the full sheet's usage: no cost but a plan, so `costUsd` must stay as null and
  // `subscription` must appear after it.
  sheet.usage = {1, 2, std::nullopt, "Claude CLI"};
  sheet.exam_id.reset();
  EXPECT_EQ(core::dump_compact(sheet.to_value()["usage"]).value(),
            R"({"inputTokens":1,"outputTokens":2,"costUsd":null,"subscription":"Claude CLI"})");
  // A sheet without an exam keeps the key with a null value in the views too.
  EXPECT_EQ(sheet.to_summary_value()["examId"], nullptr);
}

}  // namespace
}  // namespace veltrani::store
