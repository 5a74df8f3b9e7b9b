// The JSON reader against JSONTestSuite's test_parsing files (testdata/
// jsontestsuite, see ORIGIN.md there): y_ files must be read, n_ files
// refused, i_ files may go either way but must not crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fsio.h"
#include "core/json.h"

namespace veltrani::core {
namespace {

namespace fs = std::filesystem;

struct SuiteFile {
  std::string name;
  std::string bytes;
};

std::vector<SuiteFile> suite_files() {
  std::vector<SuiteFile> files;
  for (const auto& entry : fs::directory_iterator(VELTRANI_TESTDATA_DIR "/jsontestsuite/test_parsing")) {
    files.push_back({entry.path().filename().string(), fsio::read_file(entry.path()).value()});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

// An accepted document must come back equal through both writers.
void expect_round_trip(const std::string& name, const Json& value) {
  for (auto dump : {dump_compact, dump_pretty}) {
    auto text = dump(value);
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    auto again = parse_json(*text);
    ASSERT_TRUE(again) << name << ": " << again.error().message();
    EXPECT_EQ(*again, value) << name;
  }
}

TEST(JsonConformance, TestParsingFiles) {
  const auto files = suite_files();
  ASSERT_EQ(files.size(), 318u);
  int must_accept = 0, must_refuse = 0;
  for (const auto& f : files) {
    auto r = parse_json(f.bytes);
    if (f.name.starts_with("y_")) {
      ++must_accept;
      ASSERT_TRUE(r) << f.name << " refused: " << r.error().message();
    } else if (f.name.starts_with("n_")) {
      ++must_refuse;
      EXPECT_FALSE(r) << f.name << " accepted";
    }
    if (r) {
      expect_round_trip(f.name, *r);
    } else {
      // The reader's own words and a position, never the document's bytes.
      EXPECT_EQ(r.error().message().find("last read"), std::string::npos) << f.name;
      EXPECT_GT(r.error().line, 0u) << f.name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(must_accept, 95);
  EXPECT_EQ(must_refuse, 188);
}

// The copy of the suite we carry was decoded as UTF-8 on its way to us, so
// the files that held invalid bytes outside strings hold U+FFFD instead.
// These are those byte sequences, which must be refused too.
TEST(JsonConformance, InvalidUtf8OutsideStringsIsRefused) {
  const std::string docs[] = {
      "[\xff]",  "[a\xe5]",    "[123\xe5]", "[1e1\xe5]", "[0\xe5]", "[1e\xe5]",
      "{\"\xb9\":\"0\",}", "[\"\\\xe5\"]", "[\"\\u\xe5\"]", "\xef\xbb{}", "\xe5", "\xe9",
  };
  for (const auto& d : docs) {
    auto r = parse_json(d);
    EXPECT_FALSE(r) << d;
  }
  // Inside strings as well: our documents are UTF-8 throughout.
  EXPECT_FALSE(parse_json("[\"\xed\xa0\x80\"]"));
  EXPECT_FALSE(parse_json("[\"\xc0\xaf\"]"));
}

}  // namespace
}  // namespace veltrani::core
