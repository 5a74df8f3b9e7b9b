/*
 * Checks the archive writer against four references: fixed bytes, a small reader that follows the
 * offsets back from the end record, the piecewise layout, and the external unzip and python3
 * programs. The layout test takes `write` as its yardstick, so it relies on the other tests to
 * show that `write` itself is right. Refusals are tested with lowered limits, which lets tiny
 * inputs cross them.
 */
#include "documents/zip/zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "documents/zip/testing/peers.h"

namespace veltrani::documents::zip {
namespace {

// Two digits make one byte, so "2c" becomes 44. A lone last digit is dropped, and a pair that does
// not start with a hex digit makes `stoi` throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reads a little-endian number of up to four bytes by starting at its highest byte: 39 00 gives
// 0x0039, or 57. `at` throws past the end, so a bad offset fails the test instead of reading stray
// memory.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// One central directory row as a reader sees it, checked against the local
// header it points at.
struct Row {
  std::string name;
  std::string bytes;
};

// Works backwards as ZIP readers do: the end record gives the directory, and each directory row
// gives its local header. The end record is taken to be the last 22 bytes, which holds only for an
// archive without a trailing comment.
std::vector<Row> read_back(const std::string& zip) {
  std::vector<Row> rows;
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le(zip, end, 4), 0x06054B50u);
  const std::size_t count = le(zip, end + 10, 2);
  EXPECT_EQ(le(zip, end + 8, 2), count);
  std::size_t at = le(zip, end + 16, 4);
  // The directory must end exactly where the end record starts, with no gap or overlap.
  EXPECT_EQ(at + le(zip, end + 12, 4), end);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014B50u);
    // Bit 11 of the flags marks the name as UTF-8; both headers must carry it.
    EXPECT_EQ(le(zip, at + 8, 2), 0x0800u);
    const std::size_t name_length = le(zip, at + 28, 2);
    const std::size_t size = le(zip, at + 24, 4);
    const std::size_t local = le(zip, at + 42, 4);
    std::string name = zip.substr(at + 46, name_length);
    EXPECT_EQ(le(zip, local, 4), 0x04034B50u) << name;
    EXPECT_EQ(le(zip, local + 6, 2), 0x0800u) << name;
    // The twelve bytes sit two further along in the directory row because it has an extra version
    // field near its start.
    EXPECT_EQ(zip.substr(local + 14, 12), zip.substr(at + 16, 12)) << name;  // crc and sizes
    EXPECT_EQ(zip.substr(local + 30, name_length), name);
    // Stored content is the file itself, so `size` bytes straight after the name are compared
    // without unpacking.
    rows.push_back({std::move(name), zip.substr(local + 30 + name_length, size)});
    // Rows are 46 fixed bytes plus the name; an extra field or a row comment would throw this step
    // off.
    at += 46 + name_length;
  }
  return rows;
}

TEST(ZipWrite, EmptyListIsTheEndRecordAlone) {
  auto zip = write({});
  ASSERT_TRUE(zip) << zip.error().message();
  // With no entries, the counts, directory size, offset and comment length are all zero, which
  // fills the 18 bytes after the signature.
  EXPECT_EQ(*zip, from_hex("504b0506") + std::string(18, '\0'));
}

TEST(ZipWrite, OneFileByteForByte) {
  const std::vector<Entry> entries = {{"session.tex", "abc"}};
  auto zip = write(entries);
  ASSERT_TRUE(zip) << zip.error().message();
  // The directory starts at 30 + 11 + 3 = 44 (2c) and is 46 + 11 = 57 (39) bytes long, as the end
  // record says. The date 2100 reads as 0x0021: year 0 from 1980, month 1, day 1.
  EXPECT_EQ(*zip, from_hex("504b030414000008000000002100c241243503000000030000000b0000007365"
                           "7373696f6e2e746578616263504b0102140014000008000000002100c2412435"
                           "03000000030000000b000000000000000000000000000000000073657373696f"
                           "6e2e746578504b05060000000001000100390000002c0000000000"));
}

// A repeated name is kept as a second entry, and the explicit length of 3 carries the NUL into the
// content.
TEST(ZipWrite, NamesAndFilesKeepTheirOrderAndBytes) {
  const std::vector<Entry> entries = {{"session.tex", "\\documentclass{article}"},
                                      {"attachments/Übung ß.txt", std::string("a\0b", 3)},
                                      {"figures/figure-1.svg", ""},
                                      {"session.tex", "twice"}};
  auto zip = write(entries);
  ASSERT_TRUE(zip) << zip.error().message();
  auto rows = read_back(*zip);
  ASSERT_EQ(rows.size(), entries.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, entries[i].name);
    EXPECT_EQ(rows[i].bytes, entries[i].bytes);
  }
}

// A sender that knows each file by its name, length and checksum and sends
// its bytes in pieces produces the archive `write` makes of them whole.
TEST(ZipLayout, SentInPiecesIsTheWholeArchive) {
  const std::vector<Entry> entries = {{"session.md", "# Osmosis\n"},
                                      {"attachments/big.bin", std::string(70000, 'b') + std::string("\0\xff", 2)},
                                      {"attachments/empty.txt", ""},
                                      {"attachments/Übung.txt", "twice"}};
  // The 70,002-byte file goes in single bytes, then in 18 pieces of which the last has 370 bytes,
  // then whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    std::vector<Sealed> sealed;
    for (const auto& e : entries) {
      std::uint32_t crc = crc32(0, {});
      // `substr` shortens the last piece to what is left. An empty file never enters the loop and
      // keeps the starting checksum.
      for (std::size_t at = 0; at < e.bytes.size(); at += piece) crc = crc32(crc, std::string_view(e.bytes).substr(at, piece));
      sealed.push_back({e.name, e.bytes.size(), crc});
    }
    auto layout = Layout::plan(std::move(sealed));
    ASSERT_TRUE(layout) << layout.error().message();
    std::string sent;
    for (std::size_t i = 0; i < layout->size(); ++i) sent += layout->local_header(i) + entries[i].bytes;
    sent += layout->trailer();
    EXPECT_EQ(sent, write(entries).value()) << piece;
    EXPECT_EQ(sent.size(), layout->total_bytes()) << piece;
  }
  // Only the declared length is given here, so the refusal cannot depend on reading content.
  EXPECT_EQ(Layout::plan({{"a", 201, 0}}, {.max_bytes = 200}).error().kind, ZipError::Kind::TooLarge);
  EXPECT_EQ(Layout::plan({{"../a", 1, 0}}).error().kind, ZipError::Kind::UnsafeName);
}

TEST(ZipWrite, RefusesWhatTheFormatCannotHold) {
  const Limits small{.max_bytes = 200, .max_entries = 2, .max_name_bytes = 8};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"too many files", {{"a", ""}, {"b", ""}, {"c", ""}}},
      {"a long name", {{"abcdefghi", ""}}},
      {"one large file", {{"a", std::string(201, 'x')}}},
      // 2 x (30 + 46 + 2 x 1) + 22 = 178 bytes before the files' own.
      {"a large archive", {{"a", std::string(11, 'x')}, {"b", std::string(12, 'x')}}},
  };
  for (const auto& c : cases) {
    auto zip = write(c.entries, small);
    ASSERT_FALSE(zip) << c.what;
    EXPECT_EQ(zip.error().kind, ZipError::Kind::TooLarge) << c.what;
    EXPECT_TRUE(zip.error().message().starts_with("export too large for a ZIP archive: ")) << zip.error().message();
  }
  // One byte less than the last refused case: 178 + 22 = 200, so a total equal to the limit is
  // still accepted.
  const std::vector<Entry> fits = {{"a", std::string(11, 'x')}, {"b", std::string(11, 'x')}};
  EXPECT_TRUE(write(fits, small));
}

TEST(ZipWrite, RefusesNamesThatLeaveTheirFolder) {
  for (std::string_view name : {"", "/etc/passwd", "../x", "a/../x", "a/./b", "./a", "a//b", "a/", "a\\b", "c:x",
                                "..", "."}) {
    EXPECT_FALSE(safe_name(name)) << name;
    // The harmless first entry shows that one bad name refuses the whole archive, not just its own
    // entry.
    const std::vector<Entry> entries = {{"session.tex", "x"}, {std::string(name), "y"}};
    auto zip = write(entries);
    ASSERT_FALSE(zip) << name;
    EXPECT_EQ(zip.error().kind, ZipError::Kind::UnsafeName);
    EXPECT_TRUE(zip.error().message().starts_with("unsafe name for a ZIP archive entry: ")) << zip.error().message();
  }
  // The length is passed because a plain literal would end at the NUL and test only "a".
  EXPECT_FALSE(safe_name(std::string_view("a\0b", 3)));
  // Dots are refused only as a whole segment, so "a..b" and ".hidden" pass.
  for (std::string_view name : {"session.tex", "attachments/a..b/c", "attachments/.hidden", "ü/ß"}) {
    EXPECT_TRUE(safe_name(name)) << name;
  }
}

// What unzip and Python's zipfile make of an archive with a folder, an
// empty file and a UTF-8 name.
TEST(ZipWrite, UnzipAndPythonAcceptTheArchive) {
  VELTRANI_REQUIRE_PEER(testing::have("unzip"), "unzip");
  VELTRANI_REQUIRE_PEER(testing::have("python3"), "python3");
  testing::TempDir dir;
  const std::vector<Entry> entries = {{"session.tex", "\\documentclass{article}\n"},
                                      {"figures/figure-1.svg", "<svg/>"},
                                      {"attachments/empty.txt", ""},
                                      {"attachments/café.md", "# Notes\n"}};
  auto zip = write(entries);
  ASSERT_TRUE(zip) << zip.error().message();
  testing::write_file(dir.path() / "out.zip", *zip);

  auto [tested, report] = testing::run_in(dir.path(), "unzip -t out.zip");
  EXPECT_EQ(tested, 0) << report;
  EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
  auto [checked, check_report] = testing::run_in(dir.path(), "python3 -m zipfile -t out.zip");
  EXPECT_EQ(checked, 0) << check_report;

  // Python writes raw bytes, so the locale's encoding cannot alter the UTF-8 name. Comparing the
  // whole listing also checks the order of entries.
  auto [listed, listing] = testing::run_in(
      dir.path(),
      "python3 -c 'import sys, zipfile\n"
      "for i in zipfile.ZipFile(\"out.zip\").infolist(): sys.stdout.buffer.write(i.filename.encode() + b\"|\" + "
      "str(i.file_size).encode() + b\"|\" + zipfile.ZipFile(\"out.zip\").read(i) + b\"\\n\")'");
  ASSERT_EQ(listed, 0) << listing;
  std::string want;
  for (const auto& e : entries) want += e.name + "|" + std::to_string(e.bytes.size()) + "|" + e.bytes + "\n";
  EXPECT_EQ(listing, want);
}

}  // namespace
}  // namespace veltrani::documents::zip
