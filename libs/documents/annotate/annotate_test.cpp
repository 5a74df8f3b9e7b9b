/*
 * Checks how runs of white space are joined by flat and how collect sorts a session's annotations
 * into notes, moved passages, ranges by message and bookmarks. Small builders write the session as
 * JSON text, and record parses it, so the tests start from the stored form. One session mixes the
 * cases, and the checks compare ids, byte ranges and excerpts with it.
 */
#include "documents/annotate/annotate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace veltrani::documents::annotate {
namespace {

// Both arguments are pasted in as they are, so each must be a complete JSON array.
store::SessionRecord record(std::string_view messages, std::string_view annotations) {
  std::string text = "{\"id\":\"s\",\"messages\":" + std::string(messages) + ",\"annotations\":" + std::string(annotations) + "}";
  auto json = core::parse_json(text);
  EXPECT_TRUE(json) << text;
  auto r = store::SessionRecord::from_json(std::move(*json));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*r);
}

std::string highlight(std::string_view id, std::string_view message, std::string_view quote, unsigned start,
                      unsigned end, std::string_view extra = "") {
  // Doubled braces come out as single ones. The extra text lands after the anchor's closing brace,
  // so it adds fields to the annotation itself and must bring its own leading comma.
  return fmt::format(R"({{"id":"{}","kind":"highlight","color":"exam","anchor":{{"messageId":"{}","quote":"{}","start":{},"end":{}}}{}}})",
                     id, message, quote, start, end, extra);
}

std::string bookmark(std::string_view id, std::string_view message, std::string_view quote) {
  // The quote is not escaped here: a backslash followed by n reaches the parser as a JSON escape
  // and becomes a line break.
  return fmt::format(R"({{"id":"{}","kind":"bookmark","anchor":{{"messageId":"{}","quote":"{}"}}}})", id, message, quote);
}

TEST(Flat, JoinsWordsWithSingleSpaces) {
  // U+3000, the ideographic space, must separate words just as the ASCII white space does.
  EXPECT_EQ(flat(" one\n\ttwo   three\u3000four\r\n"), "one two three four");
  EXPECT_EQ(flat(" \n\t"), "");
  EXPECT_EQ(flat("word"), "word");
}

TEST(Collect, SortsAnnotationsByWhatTheExportShows) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "word ";  // 150 characters
  // 130 letters of two bytes make 260 bytes. A limit of 120 counted in bytes would cut after 60
  // letters.
  std::string accented(130 * 2, '\0');
  for (int i = 0; i < 130; ++i) accented.replace(i * 2, 2, "\xc3\xa9");  // é
  const std::string messages = R"([
    {"role":"user","id":"u1","content":"\ud83d\ude00 abc def"},
    {"role":"assistant","id":"a1","content":[{"type":"text","text":"first part"},{"type":"text","text":"second part"}]},
    {"role":"user","id":"long","content":")" + long_text + R"("},
    {"role":"user","id":"acc","content":")" + accented + R"("}])";
  const std::string annotations = "[" +
      // Placed, with a note; its stored range splits the emoji's surrogate
      // pair, so it is placed by its quote.
      highlight("h1", "u1", "abc", 1, 4, R"(,"note":"remember")") + "," +
      // Placed in the reply's second part, after the blank line.
      highlight("h2", "a1", "second", 12, 18) + "," +
      // The quote is gone: moved, though it has a note.
      highlight("h3", "a1", "third", 0, 5, R"(,"note":"lost")") + "," +
      // The message is gone.
      highlight("h4", "nope", "abc", 0, 3) + "," +
      bookmark("b1", "a1", "  first\\n part ") + "," +
      bookmark("b2", "long", "") + "," +
      bookmark("b3", "gone", "") + "," +
      bookmark("b4", "acc", "") + "," +
      bookmark("b5", "u1", "") + "]";
  auto rec = record(messages, annotations);
  auto a = collect(rec);

  ASSERT_EQ(a.noted.size(), 1u);
  EXPECT_EQ(a.noted[0]->id, "h1");
  ASSERT_EQ(a.moved.size(), 2u);
  EXPECT_EQ(a.moved[0]->id, "h3");
  EXPECT_EQ(a.moved[1]->id, "h4");

  using Color = store::HighlightColor;
  // The emoji takes four bytes and the space one, so the quote covers bytes 5 to 8, whatever the
  // stored numbers say.
  EXPECT_EQ(a.ranges_by_message.at("u1"), (std::vector<Highlight>{{5, 8, Color{Color::Exam}}}));
  // The first part is 10 bytes long and the blank line adds 2, hence 12.
  EXPECT_EQ(a.ranges_by_message.at("a1"), (std::vector<Highlight>{{12, 18, Color{Color::Exam}}}));
  EXPECT_EQ(a.ranges_by_message.size(), 2u);

  // A bookmark whose message is gone still counts; only its excerpt is empty.
  ASSERT_EQ(a.bookmarks.size(), 5u);
  EXPECT_EQ(a.bookmarks[0].excerpt, "first part");
  std::string words_120;
  for (int i = 0; i < 24; ++i) words_120 += i ? " word" : "word";
  EXPECT_EQ(a.bookmarks[1].excerpt, words_120 + "\u2026");  // 120 characters end in a space, dropped
  EXPECT_EQ(a.bookmarks[2].excerpt, "");
  EXPECT_EQ(a.bookmarks[3].excerpt, accented.substr(0, 240) + "\u2026");  // characters, not bytes
  EXPECT_EQ(a.bookmarks[4].excerpt, "\U0001F600 abc def");
}

}  // namespace
}  // namespace veltrani::documents::annotate
