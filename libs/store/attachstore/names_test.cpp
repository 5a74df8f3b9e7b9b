/*
 * Checks the name and path functions against tables of exact results, without touching the disk.
 * The rows pin the order of the steps inside a function as well as its limits, so swapping two
 * steps changes an expected string. Refusals are compared as empty optionals, so they stay
 * distinct from an accepted but empty text.
 */
#include "store/attachstore/names.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace veltrani::store::attachstore {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeName, Rows) {
  // An ASCII stem has as many bytes as characters, so here the 150-character limit decides; the
  // 240-byte limit needs the multi-byte rows.
  const std::string stem200 = repeat("abcdefghij", 20);  // 200 characters
  struct Row {
    std::string in, want;
  } rows[] = {
      {"  ../notes?.md. ", "notes_.md"},
      {"", "file"},
      {"...", "file"},
      {" . ", "file"},
      {"dir\\sub\\name.txt", "name.txt"},
      {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"tab\t", "tab_"},                        // replaced before the trim, so it stays
      {"a\x7f" "b\u0085c\u009f", "a_b_c_"},      // C0, DEL and C1 controls
      {"\u00a0\u3000name\u2003", "name"},       // White_Space beyond ASCII
      {"a .", "a "},                            // dots go after the trim
      {"a\xff" "b", "a\uFFFD" "b"},
      {stem200 + ".pdf", stem200.substr(0, 146) + ".pdf"},
      {stem200 + ".abcdefghijk", stem200.substr(0, 150)},  // an 11-character extension is not kept
      {repeat("\u00e9", 200), repeat("\u00e9", 120)},       // 150 characters, then 240 bytes
      {repeat("\u6f22", 150), repeat("\u6f22", 80)},
      {repeat("\u6f22", 146) + ".pdf", repeat("\u6f22", 78) + ".pdf"},
  };
  // An extension that is kept is paid for out of both limits. The stem of 200 plus ".pdf" keeps
  // 150 - 4 = 146 stem characters. At three bytes a character, 240 - 4 = 236 bytes hold 78 whole
  // characters (234 bytes), as a 79th would need 237.
  for (const auto& r : rows) {
    std::string got = sanitize_name(r.in);
    EXPECT_EQ(got, r.want) << r.in;
    EXPECT_LE(got.size(), 240u) << r.in;
  }
}

TEST(SafeRelative, AcceptsPlainRelativePathsOnly) {
  struct Row {
    std::string in;
    std::optional<std::string> want;
  } rows[] = {
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/.", "a"},
      {"att_1/notes.pdf", "att_1/notes.pdf"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./a", std::nullopt},
      {"/x", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = safe_relative(r.in);
    if (r.want) {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(got->string(), *r.want) << r.in;
    } else {
      // The message is evaluated only when the expectation fails, which is when got holds a path
      // to print.
      EXPECT_FALSE(got) << r.in << " gave " << got->string();
    }
  }
}

TEST(UploadRelative, SplitsCleansAndRefuses) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(upload_relative("report/data/x.csv"), (Parts{"report", "data", "x.csv"}));
  EXPECT_EQ(upload_relative("rep ort /x?.md"), (Parts{"rep ort", "x_.md"}));
  EXPECT_EQ(upload_relative(".config/a.txt"), (Parts{".config", "a.txt"}));
  for (std::string refused : {"x.csv", "/report/x.csv", "report//x.csv", "report/./x.csv", "report/../x.csv",
                              "c:report/x.csv", "report/c:x", "report\\x.csv", "report/a\\b", "", "report/", "/",
                              "../x", "./report/x"}) {
    EXPECT_FALSE(upload_relative(refused)) << refused;
  }
  // The length is given because a plain literal would end at the NUL and leave "report/a", which
  // is an acceptable path.
  EXPECT_FALSE(upload_relative(std::string("report/a\0b", 10)));

  // The path limit holds for the path as given and once it is cleaned,
  // where each invalid byte grows to three.
  EXPECT_TRUE(upload_relative("f/" + std::string(4094, 'n')));
  // Together with "f/" this makes 4097 bytes, one over the limit, where the line above reaches
  // exactly 4096.
  EXPECT_FALSE(upload_relative("f/" + std::string(4095, 'n')));
  // Many short pieces count the same way: 2 + 2 * 2047 + 1 = 4097 bytes.
  EXPECT_FALSE(upload_relative("f/" + repeat("d/", 2047) + "x"));
  // One folder fewer and a longer last name give 2 + 2 * 2046 + 2 = 4096 bytes, which still fits.
  EXPECT_TRUE(upload_relative("f/" + repeat("d/", 2046) + "xy"));
  // As given this is only 2 + 2 * 1400 + 1 = 2803 bytes; cleaned, each piece takes four bytes with
  // its slash, and 2 + 4 * 1400 + 1 = 5603 is too long.
  EXPECT_FALSE(upload_relative("f/" + repeat("\xff/", 1400) + "x"));
}

TEST(LowerKey, FullUnicodeMapping) {
  EXPECT_EQ(lower_key("README.Md"), "readme.md");
  EXPECT_EQ(lower_key("\u0130stanbul"), "i\u0307stanbul");  // one capital, two scalars
  EXPECT_EQ(lower_key("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_EQ(lower_key("a\xff"), "a\uFFFD");
  // Sorting by the key puts a capital B before a small c.
  std::vector<std::string> names{"c.txt", "B.txt", "a"};
  // Raw bytes would give "B.txt", "a", "c.txt", since B is 0x42 and a is 0x61.
  std::stable_sort(names.begin(), names.end(), [](auto& x, auto& y) { return lower_key(x) < lower_key(y); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B.txt", "c.txt"}));
}

TEST(JunkNames, ExactNamesOnly) {
  for (auto n : {".git", ".svn", ".hg", ".venv", "node_modules", "__pycache__", ".DS_Store", "Thumbs.db",
                 "desktop.ini"}) {
    EXPECT_TRUE(is_junk_name(n)) << n;
  }
  for (auto n : {".GIT", "node_modules2", "thumbs.db", ".gitignore", "git"}) EXPECT_FALSE(is_junk_name(n)) << n;
}

TEST(NormalizeContentType, KeepsOnlyTokenPairs) {
  struct Row {
    std::string in;
    std::optional<std::string> want;
  } rows[] = {
      {"text/html", "text/html"},
      {"TEXT/HTML", "text/html"},
      {" text/html\t", "text/html"},
      {"Text/Html; charset=utf-8", "text/html"},
      {"image/svg+xml", "image/svg+xml"},
      {"application/octet-stream", "application/octet-stream"},
      {"", std::nullopt},
      {"text", std::nullopt},
      {"text/", std::nullopt},
      {"/html", std::nullopt},
      {"text/ht ml", std::nullopt},
      {"text/html/x", std::nullopt},
      {"t\u00e9xt/html", std::nullopt},
      {"text/html\"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_content_type(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace veltrani::store::attachstore
