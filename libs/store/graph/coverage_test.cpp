/*
 * Checks coverage from the hash up: fingerprints, which blocks count as prose, token counts, what
 * rows cover, and batch planning. Messages are written as JSON and parsed into real records, so
 * the tests also depend on how StoredMessage reads them. The planning test alone builds its units
 * by hand, to set token counts directly.
 */
#include "store/graph/coverage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veltrani::store {
namespace {

using Lines = std::vector<std::string>;

StoredMessage message(std::string_view json) {
  auto doc = core::parse_json(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return StoredMessage::from_json(std::move(*doc));
}

// The title and the time are fixed because coverage reads only the record's id and messages.
SessionRecord record(std::string id, std::initializer_list<std::string_view> messages) {
  auto r = SessionRecord::create(std::move(id), "t", "2025-01-01T00:00:00.000Z");
  for (auto m : messages) r.messages.push_back(message(m));
  return r;
}

// The text goes through the JSON writer so that feeds and quotes arrive escaped, while id and more
// are pasted in raw. A non-empty more must therefore start with a comma, and doubled braces are
// literal ones to fmt.
std::string reply(std::string_view id, std::string_view text, std::string_view more = "") {
  return fmt::format(R"({{"role":"assistant","id":"{}","content":[{{"type":"text","text":{}}}]{}}})", id,
                     core::dump_compact(core::Json(std::string(text))).value(), more);
}

TEST(CoverageHash, FingerprintsHashHeadAndLinesJoinedByFeeds) {
  EXPECT_EQ(coverage::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Lines lines = {"c", "d"};
  EXPECT_EQ(coverage::fingerprint("ab", lines), "8c5c6b69ad2699d0085e49a2b19f9025bc776f67e97f8123c07deeb3f71e4411");

  // The expected digest of "m1\nhello", written out so that a change to the joined format fails
  // here instead of being recomputed along with the code.
  const std::string fp1 = "604d1408bb57c873c52d46849ad9a08dd34801f7b643d065aada2f3b4d631d59";
  auto units = coverage::extractable_units(record("c", {reply("m1", "hello")}));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].fp, fp1);
  auto one = coverage::seal(units);
  EXPECT_EQ(one.fp, "4af95be302739ec74b70ebd2cf63e793d0cedffd9a9d9eb49b6486be980f7a9d") << "digest of the fingerprint text";
  // seal does not merge duplicates: the same unit twice hashes its fingerprint twice, with a feed
  // between.
  units.push_back(units[0]);
  EXPECT_EQ(coverage::seal(units).fp, coverage::sha256_hex(fp1 + "\n" + fp1));
}

TEST(CoverageProse, WhichMessagesAndBlocksCarryProse) {
  // A carriage return with no feed after it stays in the line. Stopping for "length" keeps the
  // prose, while "aborted", "error" or an errorMessage, even an empty one, drops the whole
  // message. Arguments that arrive as a string of JSON are not parsed, so they give no prose.
  struct Case {
    std::string json;
    std::optional<Lines> lines;
  } cases[] = {
      {reply("m", "a\r\nb\n"), Lines{"a", "b"}},
      {reply("m", "a\n\nb"), Lines{"a", "", "b"}},
      {reply("m", "a\rb\r"), Lines{"a\rb\r"}},
      {reply("m", "  lead and trail  \n"), Lines{"  lead and trail  "}},
      {reply("m", " \n\n\u3000\t"), std::nullopt},
      {reply("m", "kept", R"(,"stopReason":"length")"), Lines{"kept"}},
      {reply("m", "cut", R"(,"stopReason":"aborted")"), std::nullopt},
      {reply("m", "cut", R"(,"stopReason":"error")"), std::nullopt},
      {reply("m", "cut", R"(,"errorMessage":"")"), std::nullopt},
      {R"({"role":"assistant","id":"m","content":[{"type":"thinking","text":"hidden"}]})", std::nullopt},
      {R"({"role":"assistant","id":"m","content":[{"type":"toolCall","id":"t1","name":"send_to_user","arguments":{"message":5,"text":"one line","content":"not this"}}]})",
       Lines{"one line"}},
      {R"({"role":"assistant","id":"m","content":[{"type":"toolCall","id":"t1","name":"send_to_user","arguments":"{\"message\":\"x\"}"}]})",
       std::nullopt},
      {R"({"role":"assistant","id":"m","content":[{"type":"toolCall","id":"t1","name":"search","arguments":{"message":"x"}},{"type":"mystery"}]})",
       std::nullopt},
      {R"({"role":"user","id":"u","content":"learner prose"})", std::nullopt},
      {R"({"role":"assistant","id":"m","content":"not a list"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = record("c", {c.json});
    EXPECT_EQ(coverage::prose_lines(r, r.messages[0]), c.lines) << c.json;
  }
}

TEST(CoverageProse, AFailedSendToUserIsSkippedButItsMessageTextStays) {
  auto r = record("c", {R"({"role":"assistant","id":"m","content":[{"type":"text","text":"said"},{"type":"toolCall","id":"t1","name":"send_to_user","arguments":{"message":"lost"}}]})",
                        R"({"role":"toolResult","id":"r","toolCallId":"t1","isError":true})"});
  EXPECT_EQ(coverage::prose_lines(r, r.messages[0]), (Lines{"said"}));
  // Only the result changes, from error to success, and the call's message now follows the text
  // block in block order.
  r.messages[1] = message(R"({"role":"toolResult","id":"r","toolCallId":"t1","isError":false})");
  EXPECT_EQ(coverage::prose_lines(r, r.messages[0]), (Lines{"said", "lost"}));
}

TEST(CoverageUnits, TokensRoundUpOverUtf8Bytes) {
  // Two-byte letters show that bytes are counted: "ééa" is 5 bytes and 2 tokens, where its 3
  // characters would give 1. Blank lines add nothing, so "x" with feeds after it is still 1.
  struct Case {
    const char* text;
    std::size_t tokens;
  } cases[] = {{"a", 1}, {"abcd", 1}, {"abcde", 2}, {"ab\ncd\ne", 2}, {"éé", 1}, {"ééa", 2}, {"x\n\n\n", 1}};
  for (const auto& c : cases) {
    auto units = coverage::extractable_units(record("c", {reply("m", c.text)}));
    ASSERT_EQ(units.size(), 1u) << c.text;
    EXPECT_EQ(units[0].tokens, c.tokens) << c.text;
  }
}

TEST(CoverageUnits, OnlyAnEditedMessageBecomesUncovered) {
  // The user message between the replies yields no unit, so there are two units and the second is
  // m2.
  auto before = record("chat", {reply("m1", "one"), R"({"role":"user","id":"u","content":"q"})", reply("m2", "two")});
  auto units = coverage::extractable_units(before);
  ASSERT_EQ(units.size(), 2u);
  auto rows = coverage::rows_for_batch("chat", coverage::seal(units), "2025-01-01T00:00:00.000Z");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].fp, units[1].fp);
  EXPECT_EQ(rows[1].tokens, 1u);
  EXPECT_EQ(rows[1].folded_at, "2025-01-01T00:00:00.000Z");
  EXPECT_TRUE(coverage::uncovered_units(before, rows).empty());

  // m1 keeps its id and text and stays covered although its neighbours change; m2 has new text
  // under its old id, and m3 is new.
  auto after = record("chat", {reply("m1", "one"), reply("m2", "two, edited"), reply("m3", "three")});
  auto open = coverage::uncovered_units(after, rows);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].message_id, "m2");
  EXPECT_EQ(open[1].message_id, "m3");

  // Another chat's row with the same fingerprint covers nothing here.
  auto elsewhere = record("other", {reply("m1", "one")});
  // The chat id is not hashed, so this m1 has the same fingerprint as the first row. Only the
  // comparison of chat ids keeps it uncovered.
  EXPECT_EQ(coverage::uncovered_units(elsewhere, rows).size(), 1u);
}

// The count stops at the first total that reaches what is enough; below
// it, it is the whole sum of the uncovered units.
TEST(CoverageUnits, UncoveredTokensStopOnceEnough) {
  // Replies of 8, 4, 12 and 1 bytes make 2, 1, 3 and 1 tokens.
  auto chat = record("chat", {reply("m1", "12345678"), R"({"role":"user","id":"u","content":"q"})",
                              reply("m2", "1234"), reply("m3", "123456789012"), reply("m4", "1")});
  // Index 1 is m2, since the user message takes no place among the units.
  auto rows = coverage::rows_for_batch("chat", coverage::seal({coverage::extractable_units(chat)[1]}), "t");
  // Uncovered: m1 2 tokens, m3 3, m4 1 (m2 is covered).
  struct Case {
    // A limit of 3 is not met by m1's 2, so m3 is added whole and the count is 5. A limit of 100
    // is never met and gives the full 6.
    std::uint64_t enough, want;
  } cases[] = {{0, 0}, {1, 2}, {2, 2}, {3, 5}, {5, 5}, {6, 6}, {100, 6}};
  for (const auto& c : cases) EXPECT_EQ(coverage::uncovered_tokens(chat, rows, c.enough), c.want) << c.enough;
  // The full list must add up to the same 6 that the count reaches when its limit is out of the
  // way.
  std::uint64_t sum = 0;
  for (const auto& unit : coverage::uncovered_units(chat, rows)) sum += unit.tokens;
  EXPECT_EQ(sum, 6u);
}

TEST(CoveragePlan, GreedyBatchesUnderTheBudget) {
  // All cases use a budget of 10. For 4, 4, 4 the third unit would make 12, so the batch closes at
  // 8; 5 and 5 reach 10 exactly and share one. In the last case 1 + 2 + 3 + 4 fills a batch and 5
  // is left over.
  struct Case {
    std::vector<std::size_t> tokens;
    std::vector<std::vector<std::size_t>> batches;
  } cases[] = {
      {{4, 4, 4}, {{4, 4}, {4}}}, {{6, 6}, {{6}, {6}}},   {{3, 12}, {{3}, {12}}},
      {{10, 1}, {{10}, {1}}},     {{5, 5}, {{5, 5}}},     {{}, {}},
      {{1, 2, 3, 4, 5}, {{1, 2, 3, 4}, {5}}},
  };
  for (const auto& c : cases) {
    std::vector<ExtractableUnit> units;
    // Planning reads only tokens and fingerprints, so the lines can stay empty; the index serves
    // as a distinct fingerprint.
    for (std::size_t i = 0; i < c.tokens.size(); ++i)
      units.push_back({.message_id = "m" + std::to_string(i), .lines = {}, .fp = std::to_string(i), .tokens = c.tokens[i]});
    // Passed as a copy, so units keeps its size for the comparison at the end.
    auto batches = coverage::plan_batches(units, 10);
    std::vector<std::vector<std::size_t>> got;
    std::vector<std::string> order;
    for (const auto& b : batches) {
      got.emplace_back();
      for (const auto& u : b.units) {
        got.back().push_back(u.tokens);
        order.push_back(u.message_id);
      }
      // seal takes over the units it is given, so it gets a copy. Sealing that again must give the
      // batch's own fingerprint, which shows that it covers exactly the units listed.
      std::vector<ExtractableUnit> copy = b.units;
      EXPECT_EQ(b.fp, coverage::seal(std::move(copy)).fp);
    }
    EXPECT_EQ(got, c.batches);
    EXPECT_EQ(order.size(), units.size()) << "no unit lost";
  }
}

}  // namespace
}  // namespace veltrani::store
