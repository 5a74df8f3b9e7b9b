/*
 * Tests the Markdown rendering and its shared pieces, from a whole session down to single strings.
 * Tests that need a record send JSON through stored, which saves and reloads it in a fresh
 * temporary folder. One large session fixture feeds both the golden-file comparison and the item
 * offsets, so a change to it affects both tests. The string helpers and marked are checked with
 * values built in place.
 */
#include "documents/markdown/markdown.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/data_dir.h"
#include "core/json.h"
#include "store/session/store.h"

namespace veltrani::documents::markdown {
namespace {

namespace fs = std::filesystem;

// Compares with testdata/NAME; VELTRANI_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(VELTRANI_TESTDATA_DIR) / name;
  // Any value of the variable counts, even 0. The new file is then read back, so an updating run
  // compares actual with what it has just written.
  if (std::getenv("VELTRANI_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
  }
  // A golden file that cannot be opened reads as empty text, so the comparison fails unless actual
  // is empty too.
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(actual, golden.str()) << name;
}

// Owns a temporary folder for one test and removes it with its contents at the end. A copy would
// remove the same folder when it goes, so the object is passed by reference.
class TempData {
 public:
  TempData() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("veltrani-markdown-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  ~TempData() {
    // The error_code overload reports a file-system error without throwing, so a failed clean-up
    // does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// The record as the session store writes and reads it back.
store::SessionRecord stored(const TempData& data, const std::string& json) {
  auto doc = core::parse_json(json);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  auto record = store::SessionRecord::from_json(std::move(*doc));
  EXPECT_TRUE(record) << (record ? "" : record.error());
  store::ChatStore chats{core::DataDir(data.path())};
  // The record is saved, then loaded by its own id, and the loaded one is returned, so anything
  // the store does not keep is absent from the tests too.
  EXPECT_TRUE(chats.save(*record));
  auto loaded = chats.load(record->id);
  EXPECT_TRUE(loaded && loaded->loaded());
  return std::move(*loaded->loaded());
}

std::string highlight(std::string_view id, std::string_view color, std::string_view message, std::string_view quote,
                      std::string_view extra = "") {
  // Doubled braces print as single ones. The quote is pasted in as it stands, so it must already
  // be valid JSON text with its line breaks escaped; extra goes just before the closing brace and
  // must start with a comma.
  return fmt::format(
      R"({{"id":"{}","kind":"highlight","color":"{}","anchor":{{"messageId":"{}","quote":"{}","start":0,"end":0}}{}}})", id,
      color, message, quote, extra);
}

// The fixture mixes entries that become items with ones that must not: the failed and aborted
// replies a0 and a9, the thinking part, the quiz call, the visual without an SVG, the blank k5 and
// the tool result. u1 also lists an unsent attachment and an id that does not exist. att1 and att5
// share path and name and so one archive file, while att2 gets "report_v[1] (2).pdf".
const char* const kSession = R"({
  "id": "s1", "title": "Cell membranes", "createdAt": "2024-03-05T10:00:00.000Z",
  "messages": [
    {"role": "user", "id": "u1", "content": "What does the **membrane** do?",
     "attachmentIds": ["att1", "att2", "att3", "att5", "missing"]},
    {"role": "assistant", "id": "a0", "errorMessage": "overloaded", "content": [{"type": "text", "text": "broken reply"}]},
    {"role": "assistant", "id": "a9", "stopReason": "aborted", "content": [{"type": "text", "text": "cut off"}]},
    {"role": "assistant", "id": "a1", "content": [
      {"type": "text", "text": "It controls what enters the cell."},
      {"type": "thinking", "text": "never exported"},
      {"type": "toolCall", "id": "c1", "name": "send_to_user", "arguments": "{\"message\":\"decoded\"}"},
      {"type": "toolCall", "id": "c2", "name": "send_to_user", "arguments": {"message": "Second part with `code`."}},
      {"type": "toolCall", "id": "c3", "name": "quiz", "arguments": {"message": "not shown"}},
      {"type": "text", "text": "  \n "}]},
    {"role": "custom", "id": "k1", "customType": "subagent-steer", "content": "",
     "details": {"kind": "visual", "result": {"svg": "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"1\"/></svg>"}}},
    {"role": "custom", "id": "k2", "customType": "subagent-steer", "content": "",
     "details": {"kind": "visual", "result": {"svg": "no picture here"}}},
    {"role": "custom", "id": "k3", "customType": "subagent-steer", "content": "", "details": {"kind": "research", "result": {
      "citedSources": [
        {"kind": "article", "title": "Zeta transport", "authors": [{"family": "Young", "given": "Ann"}],
         "date": {"year": 2020}, "container": "Cell Journal", "section": "1"},
        {"kind": "article", "title": "Zeta transport", "authors": [{"family": "Young", "given": "Ann"}],
         "date": {"year": 2020}, "container": "Cell Journal", "section": "2"},
        {"kind": "webPage", "title": "Membranes explained", "container": "Bio Site", "url": "https://bio.example/m"},
        {"kind": "book", "title": "Alpha of cells", "authors": [{"family": "Brown", "given": "Bo"}],
         "date": {"year": 2001}, "publisher": "Press"}]}}},
    {"role": "user", "id": "u2", "content": "", "attachmentIds": ["att4", "att6"]},
    {"role": "custom", "id": "k4", "customType": "practice-thinking", "content": "", "details": {"text": "My own reasoning"}},
    {"role": "custom", "id": "k5", "customType": "practice-thinking", "content": "", "details": {"text": "  "}},
    {"role": "assistant", "id": "a2", "content": [
      {"type": "text", "text": "Alpha part one."},
      {"type": "text", "text": "Beta part two.\n- first bullet\n- second bullet\n\n| a | b |\n|---|---|\n| c | d |"}]},
    {"role": "toolResult", "id": "t1", "toolCallId": "c9", "toolName": "open_response", "details": {"text": "not exported"}}
  ],
  "annotations": [)" "%ANNOTATIONS%" R"(],
  "attachments": [
    {"id": "att1", "name": "report_v[1].pdf", "kind": "file", "path": "att1/report_v[1].pdf", "size": 2048,
     "mime": "application/pdf", "sent": true},
    {"id": "att2", "name": "report_v[1].pdf", "kind": "file", "path": "att2/report_v[1].pdf", "size": 100, "sent": true},
    {"id": "att3", "name": "unsent.txt", "kind": "file", "path": "att3/unsent.txt", "size": 1, "sent": false},
    {"id": "att4", "name": "data", "kind": "folder", "path": "att4", "size": 1536, "fileCount": 1, "sent": true},
    {"id": "att5", "name": "report_v[1].pdf", "kind": "file", "path": "att1/report_v[1].pdf", "size": 2048,
     "mime": "application/pdf", "sent": true},
    {"id": "att6", "name": "empty", "kind": "folder", "path": "att6", "size": 0, "sent": true}
  ]
})";

std::string session_json() {
  // Some quotes cross a boundary: h3 two text parts of a2, h4 two bullets, h5 two table rows. h6
  // quotes words that a1 does not contain, and h7 and b3 name messages the session lacks. b1 has
  // two spaces where the message has one.
  const std::string annotations =
      highlight("h1", "exam", "u1", "membrane", R"(,"note":"check\nthis")") + "," +
      highlight("h2", "confusing", "a1", "Second part") + "," +
      highlight("h3", "key", "a2", "one.\\n\\nBeta") + "," +
      highlight("h4", "key", "a2", "first bullet\\n- second") + "," +
      highlight("h5", "exam", "a2", "| a | b |\\n|---|") + "," +
      highlight("h6", "key", "a1", "vanished text", R"(,"note":"was here")") + "," +
      highlight("h7", "confusing", "deleted", "gone too") + "," +
      R"({"id":"b1","kind":"bookmark","anchor":{"messageId":"a1","quote":"It  controls"},"label":"Key\npoint","note":"n1"},)"
      R"({"id":"b2","kind":"bookmark","anchor":{"messageId":"u1","quote":""}},)"
      R"({"id":"b3","kind":"bookmark","anchor":{"messageId":"gone","quote":""}})";
  std::string text = kSession;
  // 13 is the length of the %ANNOTATIONS% marker and has to change with it.
  text.replace(text.find("%ANNOTATIONS%"), 13, annotations);
  return text;
}

TEST(RenderWith, WholeSessionDocument) {
  TempData data;
  auto record = stored(data, session_json());
  expect_golden("session.md", render_with(record, tools::citation::CitationStyle::Apa));
}

TEST(RenderWith, UntitledAndBlankTitles) {
  TempData data;
  auto untitled = stored(data, R"({"id": "s2", "title": "", "messages": []})");
  EXPECT_EQ(render_with(untitled, {}), "# Untitled session\n\n");
  // Two spaces are not an empty title, so they are kept: "# " and the two spaces make "#   ". The
  // empty message still gets its heading.
  auto blank = stored(data, R"({"id": "s3", "title": "  ", "messages": [{"role": "user", "id": "u", "content": ""}]})");
  EXPECT_EQ(render_with(blank, {}), "#   \n\n## You\n\n");
}

TEST(LocatedItems, OffsetsCountEveryVisiblePart) {
  TempData data;
  auto record = stored(data, session_json());
  auto items = located_items(record);
  struct Row {
    ItemKind kind;
    std::string text;
    std::optional<std::string> id;
    std::size_t offset;
  };
  std::vector<Row> rows;
  for (const auto& i : items) {
    rows.push_back({i.kind, std::string(i.text.substr(0, 16)),
                    i.message_id ? std::optional<std::string>(*i.message_id) : std::nullopt, i.offset});
  }
  // An offset is where the part begins in its message, with 2 bytes between parts: "Alpha part
  // one." has 15, so the next part of a2 starts at 15 + 2 = 17. u2 stays as an item though its
  // text is empty.
  const std::vector<std::tuple<ItemKind, std::string, std::optional<std::string>, std::size_t>> expected = {
      {ItemKind::Learner, "What does the **", "u1", 0},
      {ItemKind::Tutor, "It controls what", "a1", 0},
      // "decoded" is left out but moves the part after it: 33 + 2 + 7 + 2.
      {ItemKind::Tutor, "Second part with", "a1", 44},
      {ItemKind::Figure, "<svg xmlns=\"http", std::nullopt, 0},
      {ItemKind::Learner, "", "u2", 0},
      {ItemKind::Learner, "My own reasoning", std::nullopt, 0},
      {ItemKind::Tutor, "Alpha part one.", "a2", 0},
      {ItemKind::Tutor, "Beta part two.\n-", "a2", 17},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].kind, std::get<0>(expected[i])) << i;
    EXPECT_EQ(rows[i].text, std::get<1>(expected[i])) << i;
    EXPECT_EQ(rows[i].id, std::get<2>(expected[i])) << i;
    EXPECT_EQ(rows[i].offset, std::get<3>(expected[i])) << i;
  }
}

TEST(Marked, ClipsRangesToTheItemAndBorrowsUnmarkedText) {
  using Color = store::HighlightColor;
  annotate::ExportAnnotations a;
  // The item covers bytes 8 to 14 of its message. The first range is clipped to 8 to 12 and
  // shifted to 0 to 4, so "abcd" is marked; the second starts at 30, past the end, and adds
  // nothing.
  a.ranges_by_message["m"] = {{2, 12, Color{Color::Key}}, {30, 40, Color{Color::Exam}}};
  const std::string text = "abcdef";  // the part at offset 8 of its message
  const ExportItem item{ItemKind::Tutor, text, "m", 8};
  auto m = marked(a, item, text);
  EXPECT_EQ(m.view(), "==abcd==ef");  // the range started before the part
  const ExportItem other{ItemKind::Tutor, text, "x", 0};
  auto same = marked(a, other, text);
  EXPECT_FALSE(same.copied());
  // Equal data pointers prove that the view is the caller's own text and not an equal copy.
  EXPECT_EQ(same.view().data(), text.data());
  const ExportItem later{ItemKind::Tutor, text, "m", 14};  // [14, 20): no range falls on it
  EXPECT_FALSE(marked(a, later, text).copied());
}

TEST(MdEscape, ExactlyTenCharacters) {
  // The first case holds all the escaped characters in a row, and the second holds punctuation
  // that must pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"\\`*_[]<>#|", "\\\\\\`\\*\\_\\[\\]\\<\\>\\#\\|"},
      {"a.b-c(d)!{e}~f+g=h$i", "a.b-c(d)!{e}~f+g=h$i"},
      {"ré_sumé", "ré\\_sumé"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(md_escape(in), out) << in;
}

TEST(FilenameSlug, Cases) {
  // The KELVIN SIGN takes three bytes in UTF-8 and becomes a one-byte "k" only by lower-casing, so
  // filename_slug must lower-case before it tests for one-byte characters.
  const std::pair<std::string, std::string> cases[] = {
      {"Cell Membranes: Chapter 2!", "cell-membranes-chapter-2"},
      {"  --Hello,   World--  ", "hello-world"},
      {"?!*", "session"},
      {"Ünïcödé", "n-c-d"},
      {"日本語", "session"},
      {"   \t ", "session"},
      {"\u212A", "k"},         // KELVIN SIGN lower-cases to ASCII "k"
      {"e\u0301t\u0301", "e-t"},  // combining accents are not letters here
      {"\u0301\u0302", "session"},
      {"ABC123", "abc123"},
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(filename_slug(title), slug) << title;
}

TEST(ReferenceList, SortsByWordsAndDropsRepeats) {
  TempData data;
  // The two Apples entries differ only in section and are expected to format alike in this style,
  // so four sources give three references.
  auto record = stored(data, R"({"id": "r", "messages": [
    {"role": "custom", "id": "k", "customType": "subagent-steer", "content": "", "details": {"kind": "research", "result": {
      "citedSources": [
        {"kind": "webPage", "title": "zebra notes", "url": "https://z.example"},
        {"kind": "article", "title": "Apples", "section": "1"},
        {"kind": "article", "title": "Apples", "section": "2"},
        {"kind": "article", "title": "Mango", "authors": [{"family": "Lee", "given": "Kim"}]}]}}}]})");
  auto mla = reference_list(record, tools::citation::CitationStyle::Mla);
  ASSERT_EQ(mla.size(), 3u) << fmt::format("{}", fmt::join(mla, "\n"));
  // MLA writes untitled-author articles as “Apples.” and sorts them at "a".
  EXPECT_TRUE(mla[0].starts_with("\u201CApples")) << mla[0];
  // By raw bytes "Lee" would come first, since the opening quotation mark begins with byte 0xE2;
  // the sort key puts the quoted Apples entry before it.
  EXPECT_TRUE(mla[1].starts_with("Lee")) << mla[1];
  EXPECT_TRUE(mla[2].starts_with("\u201Czebra")) << mla[2];
}

}  // namespace
}  // namespace veltrani::documents::markdown
