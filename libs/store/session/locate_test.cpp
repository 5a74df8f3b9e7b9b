/*
 * Checks how a quoted passage is found again in a transcript. The relocate cases work on bare
 * source strings and compare UTF-16 ranges, while the other tests parse small JSON transcripts
 * with record and look up messages by id. Together they pin which texts count as visible, how they
 * are joined, when a lookup yields nothing, and which parts are views into the message and which
 * are decoded copies.
 */
#include "store/session/locate.h"

#include <gtest/gtest.h>

#include "store/session/testing/test_util.h"

namespace veltrani::store::annotations {
namespace {

using testing::record;

// Takes the range before the context so that prefix and suffix can be left out, although Anchor
// itself stores them before the range.
Anchor anchor(std::string quote, std::uint64_t start, std::uint64_t end, std::string prefix = "", std::string suffix = "") {
  return Anchor{"m", std::move(quote), std::move(prefix), std::move(suffix), start, end};
}

TEST(Relocate, Cases) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    std::string source;
    Anchor anchor;
    R range;
  };
  // "abc" occurs at 0 and 4 in the first sources: a stored start of 5 is 1 away from 4 and 5 away
  // from 0, so 4 wins, while a start of 1 picks 0. In "aaaa" the quote "aa" occurs at 0, 1 and 2,
  // but only 1 has an "a" on both sides.
  const Case cases[] = {
      {"stored range still holds", "abc abc", anchor("abc", 4, 7), R({4, 7})},
      {"nearest to the stored start", "abc abc", anchor("abc", 5, 8), R({4, 7})},
      {"nearest, earlier side", "abc abc", anchor("abc", 1, 9), R({0, 3})},
      {"context beats distance", "abc abc", anchor("abc", 0, 1, "c "), R({4, 7})},
      {"suffix scores too", "ab x ab y", anchor("ab", 5, 9, "", " x"), R({0, 2})},
      {"overlapping occurrences count", "aaaa", anchor("aa", 9, 9, "a", "a"), R({1, 3})},
      {"empty quote", "anything", anchor("", 3, 5), R({0, 0})},
      {"gone", "abc", anchor("xyz", 0, 3), std::nullopt},
      {"text shorter than quote", "ab", anchor("abc", 0, 3), std::nullopt},
      // An emoji before the quote takes two UTF-16 units.
      {"after an emoji", "\U0001F600 abc", anchor("abc", 0, 3), R({3, 6})},
      {"stored UTF-16 range after an emoji", "\U0001F600\U0001F600abc", anchor("abc", 4, 7), R({4, 7})},
  };
  for (const auto& c : cases) EXPECT_EQ(relocate(c.source, c.anchor), c.range) << c.name;
}

TEST(LocateInRecord, ConvertsToByteOffsets) {
  auto rec = record(R"([
    {"role":"user","id":"m","content":"\ud83d\ude00 x abc"},
    {"role":"assistant","id":"a","content":[{"type":"text","text":"one"},{"type":"thinking","text":"hidden"},
      {"type":"toolCall","id":"c","name":"send_to_user","arguments":"{\"message\":\"two\"}"},
      {"type":"toolCall","id":"d","name":"send_to_user","arguments":{"text":5,"content":"three"}},
      {"type":"toolCall","id":"e","name":"quiz","arguments":{"message":"no"}}]},
    {"role":"toolResult","id":"t","toolCallId":"o","toolName":"open_response","details":{"text":"my answer"}},
    {"role":"toolResult","id":"t2","toolCallId":"o","toolName":"open_response","isError":true,"details":{"text":"x"}},
    {"role":"custom","id":"k","customType":"x","content":"marker"},
    {"role":"user","id":"dup","content":"first"},
    {"role":"user","id":"dup","content":"second"}])");

  // The emoji takes UTF-16 units 0 and 1 and " x " takes 2 to 4, so the quote is at 5 to 8; the
  // byte range lies two higher because the emoji has four bytes.
  auto loc = locate_in_record(rec, Anchor{"m", "abc", "", "", 5, 8});
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->start, 7u);  // 4 bytes of emoji, " x "
  EXPECT_EQ(loc->end, 10u);
  EXPECT_EQ(loc->source.substr(loc->start, loc->end - loc->start), "abc");

  // The thinking block and the "quiz" call add nothing, not even a separator. The call whose
  // "text" is a number still counts, through its "content".
  EXPECT_EQ(message_source(rec, "a"), "one\n\ntwo\n\nthree");
  EXPECT_EQ(message_source(rec, "t"), "my answer");
  EXPECT_FALSE(message_source(rec, "t2"));
  EXPECT_FALSE(message_source(rec, "k"));
  EXPECT_FALSE(message_source(rec, "none"));
  EXPECT_EQ(message_source(rec, "dup"), "first");

  EXPECT_FALSE(locate_in_record(rec, Anchor{"a", "zzz", "", "", 0, 3}));
  // An empty quote is found at 0, not at the stored 9, so the result may be dereferenced.
  EXPECT_EQ(locate_in_record(rec, Anchor{"a", "", "", "", 9, 9})->end, 0u);
}

TEST(LocateInRecord, EmptyReplySourceAndFirstIdOnly) {
  auto rec = record(R"([{"role":"assistant","id":"a","content":[{"type":"thinking","text":"t"}]},
                        {"role":"user","id":"a","content":"later text"}])");
  // A reply without visible text has an empty source, which differs from having none.
  EXPECT_EQ(message_source(rec, "a"), "");
  EXPECT_FALSE(locate_in_record(rec, Anchor{"a", "later", "", "", 0, 5}));
}

TEST(VisibleParts, TellHeldTextsFromDecodedOnes) {
  auto rec = record(R"([{"role":"assistant","id":"a","content":[{"type":"text","text":"one"},
      {"type":"toolCall","id":"c","name":"send_to_user","arguments":"{\"message\":\"two\"}"},
      {"type":"toolCall","id":"d","name":"send_to_user","arguments":{"message":"three"}}]}])");
  auto parts = visible_parts(rec.messages[0]);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  const auto* reply = rec.messages[0].assistant();
  EXPECT_TRUE((*parts)[0].verbatim());
  // Equal data pointers show that the text was not copied, which comparing the strings would not.
  EXPECT_EQ((*parts)[0].text().data(), reply->content[0].as_text()->text.data());
  EXPECT_FALSE((*parts)[1].verbatim());
  EXPECT_EQ((*parts)[1].text(), "two");
  EXPECT_TRUE((*parts)[2].verbatim());
  EXPECT_EQ((*parts)[2].text(), "three");
  EXPECT_EQ(message_parts(rec.messages[0]), (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace veltrani::store::annotations
