/*
 * Checks the two name and content lookups with tables of cases, one row per input and expected
 * answer. The rows matter most where two rules compete, since they fix which one wins; reordering
 * the tests in classify should make some of them fail.
 */
#include "store/attachstore/mime.h"

#include <gtest/gtest.h>

namespace veltrani::store::attachstore {
namespace {

// Besides known types, the rows fix how the extension is found: "archive.tar.gz" is looked up as
// "gz" and not "tar.gz", a leading dot as in ".md" still starts an extension, and a dot in a
// folder's name does not give the file one. Near misses such as "photo.jpe" must yield no type,
// not a guess.
TEST(MimeFor, ExtensionTable) {
  struct Row {
    std::string_view name;
    std::optional<std::string_view> want;
  } rows[] = {
      {"Report.PDF", "application/pdf"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"lib.h", "text/x-c"},
      {"a.M", "text/x-matlab"},
      {"a.hpp", "text/x-c++"},
      {"notes.markdown", "text/markdown"},
      {"paper.bib", "text/x-tex"},
      {"table.tsv", "text/tab-separated-values"},
      {"nb.ipynb", "application/x-ipynb+json"},
      {"icon.svg", "image/svg+xml"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"book.epub", "application/epub+zip"},
      {"clip.mov", "video/quicktime"},
      {"song.wav", "audio/wav"},
      {".md", "text/markdown"},
      {"src/main.py", "text/x-python"},
      {"archive.tar.gz", std::nullopt},
      {"photo.jpe", std::nullopt},
      {"scan.tif", std::nullopt},
      {"Makefile", std::nullopt},
      {"notes.", std::nullopt},
      {"release.old/readme", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(mime_for(r.name), r.want) << r.name;
}

// Pairs of rows differ in one input to isolate a rule. "BMxx" is an image as "x.BMP" but text as
// "x.txt", and a NUL after "BM" in "x.txt" makes it unsupported. "song.mp3" holding plain words
// shows that the name rules run before the fallback to text.
TEST(Classify, FirstRuleThatAppliesDecides) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string nul_late = std::string(8192, 'a');  // the head ends before any NUL
  struct Row {
    std::string_view name;
    // An owning string, so that a head with NUL bytes can be built with an explicit length; a bare
    // literal would be cut at its first NUL.
    std::string head;
    ReadAs want;
  } rows[] = {
      {"a.pdf", "", ReadAs::Pdf},
      {"a.txt", "", ReadAs::Text},
      {"a.pdf", "just text", ReadAs::Unsupported},
      {"notes.txt", "%PDF-1.7", ReadAs::Pdf},
      {"a.pdf", "%PDF", ReadAs::Unsupported},  // the signature needs all five bytes
      {"photo.dat", png, ReadAs::Image},
      {"photo.jpg", "\xFF\xD8\xFF\xE0", ReadAs::Image},
      {"x", "GIF89a", ReadAs::Image},
      {"x", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), ReadAs::Image},
      {"x", "RIFF1234WAVE", ReadAs::Text},
      {"x.bmp", "BM6x", ReadAs::Image},
      {"x.BMP", "BMxx", ReadAs::Image},
      {"x.txt", "BMxx", ReadAs::Text},
      {"x.txt", std::string("BM\0x", 4), ReadAs::Unsupported},
      {"x", "\xFF\xD8", ReadAs::Text},  // too short for any image signature
      {"song.mp3", "plain words", ReadAs::Unsupported},
      {"clip.MP4", "plain words", ReadAs::Unsupported},
      {"a.docx", "plain words", ReadAs::Unsupported},
      {"a.rtf", "{\\rtf1", ReadAs::Unsupported},
      {"a.zip", png, ReadAs::Image},  // content wins for images
      {"data.bin", std::string("ab\0", 3), ReadAs::Unsupported},
      {"data.bin", nul_late, ReadAs::Text},
      {"page.html", "<html>", ReadAs::Text},
      {"icon.svg", "<svg/>", ReadAs::Text},
  };
  for (const auto& r : rows) EXPECT_EQ(classify(r.name, r.head), r.want) << r.name << " / " << r.head;
}

}  // namespace
}  // namespace veltrani::store::attachstore
