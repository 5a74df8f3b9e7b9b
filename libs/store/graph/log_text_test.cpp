#include "store/graph/log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

class LogTextTest : public testing::TempDirTest {};

TEST_F(LogTextTest, ReadsTheWholeFileAndAnAbsentOneAsEmpty) {
  auto absent = LogText::read(root() / "none.jsonl");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->text(), "");

  std::string big;
  for (int i = 0; big.size() < (std::size_t{3} << 20); ++i) big += "line " + std::to_string(i) + "\n";
  big += "no final feed";
  // Buffers are handed from read to read: a short log after a long one
  // shows its own bytes only, and two logs read at once keep theirs.
  for (const std::string& bytes : {std::string(), std::string("x"), big, std::string("y\n"), big}) {
    testing::write_file(root() / "log.jsonl", bytes);
    auto read = LogText::read(root() / "log.jsonl");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->text() == bytes) << bytes.size();
    testing::write_file(root() / "other.jsonl", "other");
    auto other = LogText::read(root() / "other.jsonl");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->text(), "other");
    EXPECT_TRUE(read->text() == bytes) << bytes.size();
  }

  ASSERT_TRUE(std::filesystem::create_directories(root() / "dir.jsonl"));
  EXPECT_FALSE(LogText::read(root() / "dir.jsonl").has_value());
}

// Parts hold whole lines, in order, and together the whole text.
TEST_F(LogTextTest, PartsAreWholeLinesCoveringTheText) {
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 3},
      {"one line, no feed", 4},
      {"a\nb\nc\nd\n", 2},
      {"a\nb\nc\nd\n", 4},
      {"a\nb\n", 8},
      {"\n\n\n\n\n\n", 3},
      {std::string(100, 'x') + "\n" + "y\n", 4},
      {"y\n" + std::string(100, 'x'), 4},
  };
  for (const auto& c : cases) {
    testing::write_file(root() / "log.jsonl", c.text);
    auto log = LogText::read(root() / "log.jsonl");
    ASSERT_TRUE(log.has_value());
    const auto parts = log->parts(c.count);
    ASSERT_EQ(parts.size(), c.count) << c.text;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      joined += parts[i];
      const bool at_end = parts[i].data() + parts[i].size() == log->text().data() + log->text().size();
      if (!parts[i].empty() && !at_end) {
        EXPECT_EQ(parts[i].back(), '\n') << c.text << " part " << i;
      }
      if (i > 0 && parts[i].data() != parts[i - 1].data() + parts[i - 1].size()) ADD_FAILURE() << "parts not in order";
    }
    EXPECT_EQ(joined, c.text);
  }
  // Shares near even: four lines in two parts split in the middle.
  testing::write_file(root() / "log.jsonl", "a\nb\nc\nd\n");
  EXPECT_EQ(LogText::read(root() / "log.jsonl")->parts(2), (std::vector<std::string_view>{"a\nb\n", "c\nd\n"}));
}

}  // namespace
}  // namespace veltrani::store
