/*
 * Feeds byte strings to SseParser and compares the events that come out. The framing table runs
 * each input twice, once whole and once byte by byte, because the state kept between pushes must
 * make the cut points invisible. The remaining tests aim at particular cuts and limits: a split
 * character, a late byte-order mark and the size cap.
 */
#include "providers/sse.h"

#include <gtest/gtest.h>

namespace veltrani::providers {
namespace {

std::vector<SseEvent> parse_all(std::string_view bytes) {
  SseParser parser;
  std::vector<SseEvent> out;
  EXPECT_TRUE(parser.push(bytes, out).has_value());
  return out;
}

// Every split of the input into chunks must give the same events.
std::vector<SseEvent> parse_bytewise(std::string_view bytes) {
  SseParser parser;
  std::vector<SseEvent> out;
  // The view points at the loop's own copy of the byte, which is enough because push stores what
  // it keeps.
  for (char c : bytes) EXPECT_TRUE(parser.push(std::string_view(&c, 1), out).has_value());
  return out;
}

SseEvent data(std::string d) { return SseEvent{std::nullopt, std::move(d)}; }
SseEvent named(std::string e, std::string d) { return SseEvent{std::move(e), std::move(d)}; }

// In the truncated case E2 82 is a valid start that z breaks, so both bytes give one U+FFFD. In
// the surrogate case A0 is out of range after ED, so ED, A0 and 80 are each replaced.
TEST(SseParserTest, Framing) {
  struct Case {
    const char* name;
    std::string_view input;
    std::vector<SseEvent> events;
  } cases[] = {
      {"crlf data lines joined", "data: a\r\ndata: b\r\n\r\n", {data("a\nb")}},
      {"event without data", "event: ping\n\n", {named("ping", "")}},
      {"blank lines alone", "\n\n", {}},
      {"no space after colon", "data:x\n\n", {data("x")}},
      {"only one space is stripped", "data:  x\n\n", {data(" x")}},
      {"field without colon", "data\n\n", {data("")}},
      {"comment ignored", ": data: no\ndata: yes\n\n", {data("yes")}},
      {"later event name wins", "event: a\nevent: b\ndata: 1\n\n", {named("b", "1")}},
      {"id and retry ignored", "id: 7\nretry: 10\ndata: 1\n\n", {data("1")}},
      {"field names are case-sensitive", "Data: 1\n\n", {}},
      {"lone carriage return does not end a line", "data: a\rb\n\n", {data("a\rb")}},
      {"unterminated block never emitted", "data: a\n\ndata: b\n", {data("a")}},
      {"bom dropped at stream start", "\xEF\xBB\xBF" "data: a\n\n", {data("a")}},
      {"invalid byte replaced, stream goes on", "data: a\xFFz\n\ndata: b\n\n",
       {data("a\xEF\xBF\xBDz"), data("b")}},
      {"truncated sequence replaced once", "data: \xE2\x82z\n\n", {data("\xEF\xBF\xBDz")}},
      {"surrogate encoding refused", "data: \xED\xA0\x80\n\n",
       {data("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_all(c.input), c.events) << c.name;
    EXPECT_EQ(parse_bytewise(c.input), c.events) << c.name << " (1-byte chunks)";
  }
}

// After the first push E2 82 waits in pending_; AC then completes the three bytes of one
// character.
TEST(SseParserTest, SplitCharacterDecodesWhole) {
  SseParser parser;
  std::vector<SseEvent> out;
  ASSERT_TRUE(parser.push("data: \xE2\x82", out));
  ASSERT_TRUE(parser.push("\xAC\n\n", out));
  EXPECT_EQ(out, std::vector{data("\xE2\x82\xAC")});
}

TEST(SseParserTest, BomInLaterChunkIsKept) {
  SseParser parser;
  std::vector<SseEvent> out;
  ASSERT_TRUE(parser.push("data: a\n\n", out));
  // The literal is split because the d of data would otherwise be read as part of the hex escape.
  ASSERT_TRUE(parser.push("\xEF\xBB\xBF" "data: b\n\n", out));
  // The kept mark turns the field name into something else: no event.
  EXPECT_EQ(out, std::vector{data("a")});
}

// With a cap of 32, the "data: " prefix takes 6 bytes, so 26 more just reach the cap and a
// carriage return makes 33. The many-line event has lines of 16 bytes, but its joined data grows
// 10, 21, 32, 43 and fails on the fourth.
TEST(SseParserTest, CapsLinesAndEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"line without line feed", {std::string(40, 'x')}},
      {"line in one piece", {"data: " + std::string(40, 'x') + "\n"}},
      {"event from many lines", {"data: 0123456789\ndata: 0123456789\ndata: 0123456789\ndata: 0123456789\n"}},
      // At the cap but for its carriage return: the same verdict however cut.
      {"carriage return past the cap", {"data: " + std::string(26, 'x') + "\r\n"}},
      {"carriage return past the cap, cut before the line feed", {"data: " + std::string(26, 'x') + "\r", "\n"}},
  };
  for (const auto& c : cases) {
    SseParser parser(32);
    std::vector<SseEvent> out;
    std::expected<void, ProviderError> result;
    for (const auto& chunk : c.chunks) {
      result = parser.push(chunk, out);
      // The carriage return case that is cut in two already fails on its first chunk, as an
      // unfinished tail of 33 bytes.
      if (!result) break;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), engine::FailureKind::Other) << c.name;
  }
  SseParser parser(32);
  std::vector<SseEvent> out;
  EXPECT_TRUE(parser.push("data: " + std::string(26, 'x') + "\n\n", out)) << "at the cap";
}

}  // namespace
}  // namespace veltrani::providers
