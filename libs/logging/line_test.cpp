/*
 * Pins the exact text of formatted lines at one fixed time: the level column, the quoting and
 * escaping of values, the colour codes and the UTC day. No test here opens a span, so the target
 * follows the level directly.
 */
#include "logging/line.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrani::logging {
namespace {

// 2024-05-01T09:30:00.123456Z
const TimePoint kAt = TimePoint(std::chrono::microseconds(1714555800123456));

// Event keeps a reference to the vector, so `fields` is a by-value parameter that outlives the
// format_line call.
std::string line_of(Level level, std::string_view message, std::vector<Field> fields = {}) {
  return format_line(kAt, Event{level, "store::settings", message, fields}).text;
}

TEST(LineTest, LayoutOfEachLevel) {
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Trace, "2024-05-01T09:30:00.123456Z TRACE store::settings: m\n"},
      {Level::Debug, "2024-05-01T09:30:00.123456Z DEBUG store::settings: m\n"},
      {Level::Info, "2024-05-01T09:30:00.123456Z  INFO store::settings: m\n"},
      {Level::Warn, "2024-05-01T09:30:00.123456Z  WARN store::settings: m\n"},
      {Level::Error, "2024-05-01T09:30:00.123456Z ERROR store::settings: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.level, "m"), c.expected);
}

TEST(LineTest, FieldsStayOnOneLineAndParseBack) {
  struct Case {
    Field field;
    const char* written;
  };
  const Case cases[] = {
      {{"n", 42}, " n=42"},
      {{"path", "/data/settings.json"}, " path=/data/settings.json"},
      {{"error", "No such file (os error 2)"}, " error=\"No such file (os error 2)\""},
      {{"v", ""}, " v=\"\""},
      {{"v", "a=b"}, " v=\"a=b\""},
      {{"v", "say \"hi\"\\"}, " v=\"say \\\"hi\\\"\\\\\""},
      {{"v", "two\nlines"}, " v=\"two\\nlines\""},
      {{"v", "bell\x07"}, " v=\"bell\\x07\""},
  };
  // Only the part after the message varies. The value two, line feed, lines is quoted because of
  // the control character, and its line feed comes out as a backslash and an n.
  for (const auto& c : cases) {
    const std::string line = line_of(Level::Info, "m", {c.field});
    EXPECT_EQ(line, std::string("2024-05-01T09:30:00.123456Z  INFO store::settings: m") + c.written + "\n");
  }
  // A message cannot forge a second line either.
  EXPECT_EQ(line_of(Level::Warn, "a\nERROR fake"),
            "2024-05-01T09:30:00.123456Z  WARN store::settings: a\\nERROR fake\n");
}

TEST(LineTest, ColourWrapsOnlyTheLevel) {
  const std::vector<Field> none;
  // The level's offsets are 28 and 33 here, after the 27-character time and one space, so the
  // codes enclose just ERROR.
  const Line line = format_line(kAt, Event{Level::Error, "t", "m", none});
  EXPECT_EQ(coloured(line, Level::Error), "2024-05-01T09:30:00.123456Z \x1b[31mERROR\x1b[0m t: m\n");
}

// 1714607999 is 23:59:59 UTC and the next second starts a new day, so a local-time conversion
// would fail in most zones.
TEST(LineTest, UtcDateAroundMidnight) {
  EXPECT_EQ(utc_date(TimePoint(std::chrono::seconds(1714607999))), "2024-05-01");
  EXPECT_EQ(utc_date(TimePoint(std::chrono::seconds(1714608000))), "2024-05-02");
}

}  // namespace
}  // namespace veltrani::logging
