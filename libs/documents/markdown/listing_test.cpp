/*
 * Checks attachment_listing, archive_file_name and summary against tables of input and expected
 * text. Two builders make attachments in memory, marked as sent; folder builds on file and then
 * changes the kind. The listing tests compare rows by index, so the order of the record's
 * attachments is part of what they check.
 */
#include "documents/markdown/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::documents::markdown {
namespace {

store::Attachment file(std::string id, std::string name, std::string path, std::uint64_t size = 10,
                       std::optional<std::string> mime = std::nullopt) {
  store::Attachment a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.path = std::move(path);
  a.size = size;
  a.mime = std::move(mime);
  a.sent = true;
  return a;
}

store::Attachment folder(std::string id, std::string name, std::optional<std::uint64_t> files, std::uint64_t size) {
  // The path is built before the call because id is moved within that call, and the order in which
  // arguments are evaluated is not fixed.
  std::string path = "p/" + id;
  auto a = file(std::move(id), std::move(name), std::move(path), size);
  a.kind = store::AttachmentKind::Folder;
  a.file_count = files;
  return a;
}

// Order matters here: the second notes.md takes "notes (2).md", so the fourth attachment, whose
// own name is that, has to become "notes (2) (2).md". The third repeats the path and name of the
// first and so shares its file name.
TEST(AttachmentListing, UniqueNamesAndRepeatedFiles) {
  store::SessionRecord r;
  r.attachments = {
      file("1", "notes.md", "1/notes.md"),
      file("2", "notes.md", "2/notes.md"),         // another file of the same name
      file("3", "notes.md", "1/notes.md"),         // the first file sent again
      file("4", "notes (2).md", "4/notes (2).md"),  // takes the next free name
      file("5", ".bashrc", "5/.bashrc"),
      file("6", ".bashrc", "6/.bashrc"),           // its only dot is the first character
      file("7", "README", "7/README"),
      file("8", "README", "8/README"),
      folder("9", "data.v2", 3, 10),
      folder("10", "data.v2", 3, 10),              // folders never split at a dot
      file("11", "a.tar.gz", "11/a.tar.gz"),
      file("12", "a.tar.gz", "12/a.tar.gz"),
  };
  // The unsent entry has no expected row, so 13 attachments must give 12 rows.
  r.attachments.push_back(file("13", "skipped.txt", "13/skipped.txt"));
  r.attachments.back().sent = false;
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"notes.md", "attachments/notes.md", true},
      {"notes.md", "attachments/notes (2).md", true},
      {"notes.md", "attachments/notes.md", false},
      {"notes (2).md", "attachments/notes (2) (2).md", true},
      {".bashrc", "attachments/.bashrc", true},
      {".bashrc", "attachments/.bashrc (2)", true},
      {"README", "attachments/README", true},
      {"README", "attachments/README (2)", true},
      {"data.v2/", "attachments/data.v2", true},
      {"data.v2/", "attachments/data.v2 (2)", true},
      {"a.tar.gz", "attachments/a.tar.gz", true},
      {"a.tar.gz", "attachments/a.tar (2).gz", true},
  };
  auto rows = attachment_listing(r);
  // A size mismatch ends the test here, before the loop indexes expected by row number.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].label, std::get<0>(expected[i])) << i;
    EXPECT_EQ(rows[i].archive_path, std::get<1>(expected[i])) << i;
    EXPECT_EQ(rows[i].first_listing, std::get<2>(expected[i])) << i;
  }
}

TEST(AttachmentListing, UnsafeNamesStayInTheirFolder) {
  const std::string long_name(10000, 'x');
  // The "nul" case passes its length, 8, because a string built from the literal alone would end
  // at the embedded NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"../../x", ".._.._x"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"/etc/passwd", "_etc_passwd"},
      {std::string("con\u0007trol"), "con_trol"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"line\nbreak\r", "line_break_"},
      {"c1\u0085x", "c1_x"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"...", "..."},
      {"<a>.pdf", "<a>.pdf"},
      {"résumé.pdf", "résumé.pdf"},
      {long_name, long_name},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(archive_file_name(name), safe) << name;

  // The label keeps the learner's name; the path uses the safe one, and a
  // second unsafe name that comes out the same gets the counter.
  store::SessionRecord r;
  r.attachments = {file("1", "../../x.txt", "1/x.txt"), file("2", ".._.._x.txt", "2/x.txt")};
  auto rows = attachment_listing(r);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "../../x.txt");
  EXPECT_EQ(rows[0].archive_path, "attachments/.._.._x.txt");
  EXPECT_EQ(rows[1].archive_path, "attachments/.._.._x (2).txt");
}

TEST(ListedAttachment, Summary) {
  // Units step by 1024: 2048 bytes reads as 2.0 KB, while 1023 is still written in bytes. A folder
  // without a file count reads as 0 files.
  const std::pair<store::Attachment, std::string> cases[] = {
      {folder("f", "f", 1, 2048), "folder, 1 file, 2.0 KB"},
      {folder("f", "f", 5, 0), "folder, 5 files, 0 bytes"},
      {folder("f", "f", std::nullopt, 1), "folder, 0 files, 1 bytes"},
      {file("a", "a.pdf", "a", 1048576, "application/pdf"), "application/pdf, 1.0 MB"},
      {file("b", "b", "b", 1023), "file, 1023 bytes"},
  };
  for (const auto& [a, text] : cases) {
    // The row only borrows the attachment, which stays alive in cases for the whole loop.
    ListedAttachment row{"", "", &a, true};
    EXPECT_EQ(row.summary(), text);
  }
}

}  // namespace
}  // namespace veltrani::documents::markdown
