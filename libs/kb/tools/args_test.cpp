/*
 * Checks how tool arguments are read, both through whole tool calls and through Args directly. The
 * refusal test runs each case on a fresh FakeSource, compares the full message and checks that the
 * read counter is still 0. The reader test builds Args over parsed or hand-made JSON and compares
 * the values it gives. The last test shows, around the limit of 500, what is counted as a
 * character and at which step.
 */
#include "kb/tools/args.h"

#include <gtest/gtest.h>

#include "kb/testing/fake_source.h"
#include "kb/tools/tools.h"

namespace veltrani::kb::tools {
namespace {

// value() insists that the text parses, so a slip in a case's JSON cannot pass for a refusal by
// the tool.
core::Json parsed(std::string_view text) { return core::parse_json(text).value(); }

// Appends the whole unit each time, so n counts characters even when one character takes several
// bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The message is compared in full, so the accepted names and the bounds quoted in it are part of
// the check.
struct Refusal {
  std::string_view tool;
  std::string arguments;  // JSON text, so that numbers keep the kind the parser gives them
  std::string message;
};

// Every refusal is the whole message, and comes before the source is read.
TEST(KbArguments, RefusalsCarryTheExactMessageAndReadNothing) {
  // One character over the limit; the letter takes one byte, so these cases do not tell characters
  // from bytes.
  const std::string q501 = repeat("a", 501);
  // Several cases hold more than one bad argument to pin the order of the checks. For
  // search_knowledge it is unknown names, query, discipline, limit, cursor: with limit 0 and
  // cursor "x", the message is about limit. Edge numbers matter as well: 51 is whole but out of
  // range, while 18446744073709551616 does not fit in 64 bits and so is not taken as a whole
  // number.
  const Refusal cases[] = {
      // Unknown names are looked at first, even beside another bad argument.
      {"search_knowledge", R"({"query":"cell","q":1})",
       R"(unknown parameter "q" (accepted: query, discipline, limit, cursor))"},
      {"search_knowledge", R"({"limit":0,"q":1})",
       R"(unknown parameter "q" (accepted: query, discipline, limit, cursor))"},
      {"search_knowledge", R"({"Query":"cell"})",
       R"(unknown parameter "Query" (accepted: query, discipline, limit, cursor))"},
      {"get_node", R"({"id":"n","extra":true})", R"(unknown parameter "extra" (accepted: id))"},
      {"get_session", R"({"from":1})", R"(unknown parameter "from" (accepted: id, fromMessage, limit))"},
      {"get_notebook", R"({"query":"x"})", R"(unknown parameter "query" (accepted: discipline))"},
      {"list_sessions", R"({"id":"x"})", R"(unknown parameter "id" (accepted: query, discipline, limit, cursor))"},
      // required_string
      {"search_knowledge", R"({})", R"("query" is required)"},
      {"search_knowledge", R"({"query":null})", R"("query" is required)"},
      {"search_knowledge", R"({"query":"   "})", R"("query" is required)"},
      {"search_knowledge", R"({"query":"\u2003\n"})", R"("query" is required)"},
      {"search_knowledge", R"({"query":7})", R"("query" must be a string)"},
      {"search_knowledge", R"({"query":["a"]})", R"("query" must be a string)"},
      {"get_node", R"({"id":""})", R"("id" is required)"},
      {"get_session", R"({"id":false})", R"("id" must be a string)"},
      // the query's length, in characters of the trimmed text
      {"search_knowledge", "{\"query\":\"" + q501 + "\"}", R"("query" is longer than 500 characters)"},
      {"list_sessions", "{\"query\":\"" + q501 + "\"}", R"("query" is longer than 500 characters)"},
      {"list_sessions", R"({"query":5})", R"("query" must be a string)"},
      // counts
      {"search_knowledge", R"({"query":"a","limit":0})", R"("limit" must be between 1 and 50)"},
      {"search_knowledge", R"({"query":"a","limit":51})", R"("limit" must be between 1 and 50)"},
      {"search_knowledge", R"({"query":"a","limit":"5"})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":5.0})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":5e0})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":-1})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":true})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":[5]})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":{}})", R"("limit" must be a whole number)"},
      {"search_knowledge", R"({"query":"a","limit":18446744073709551616})", R"("limit" must be a whole number)"},
      {"list_sessions", R"({"limit":101})", R"("limit" must be between 1 and 100)"},
      {"get_session", R"({"id":"s","limit":101})", R"("limit" must be between 1 and 100)"},
      {"get_session", R"({"id":"s","fromMessage":-1})", R"("fromMessage" must be a whole number)"},
      {"get_session", R"({"id":"s","fromMessage":1.5})", R"("fromMessage" must be a whole number)"},
      // cursors
      {"search_knowledge", R"({"query":"a","cursor":""})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"  "})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"+"})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"-"})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"-1"})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"++7"})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"5x"})", R"("cursor" is not one this server issued)"},
      {"search_knowledge", R"({"query":"a","cursor":"18446744073709551616"})",
       R"("cursor" is not one this server issued)"},
      {"list_sessions", R"({"cursor":7})", R"("cursor" must be a string)"},
      // disciplines
      {"search_knowledge", R"({"query":"a","discipline":"Astrology "})", R"(unknown discipline "astrology")"},
      {"search_knowledge", R"({"query":"a","discipline":3})", R"("discipline" must be a string)"},
      {"get_notebook", R"({"discipline":"ÉCONOMIE"})", R"(unknown discipline "économie")"},
      // the order of the checks: the first failing one speaks
      {"search_knowledge", R"({"limit":0,"query":"  ","cursor":"x"})", R"("query" is required)"},
      {"search_knowledge", R"({"cursor":"x","limit":0,"discipline":"nope","query":"a"})",
       R"(unknown discipline "nope")"},
      {"search_knowledge", R"({"cursor":"x","limit":0,"query":"a"})", R"("limit" must be between 1 and 50)"},
      {"list_sessions", R"({"cursor":"x","limit":0,"discipline":"nope","query":7})", R"("query" must be a string)"},
      {"get_session", R"({"limit":0,"fromMessage":-1})", R"("id" is required)"},
      {"get_session", R"({"limit":0,"fromMessage":-1,"id":"s"})", R"("fromMessage" must be a whole number)"},
  };
  for (const auto& c : cases) {
    // A new source for each case starts its counter at 0. Its default disciplines are what make
    // "astrology" and "nope" unknown.
    testing::FakeSource source;
    auto r = call(source, c.tool, parsed(c.arguments));
    // ASSERT leaves the test here, because error() must not be used on a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << c.tool << " " << c.arguments;
    EXPECT_EQ(r.error().message, c.message) << c.tool << " " << c.arguments;
    // Holds for the discipline cases too, since is_discipline does not raise this counter.
    EXPECT_EQ(source.reads.load(), 0) << c.tool << " " << c.arguments;
  }
}

// Calls the readers without a tool, so the bounds and fallbacks come from the test itself: limit
// falls back to 10 and ranges from 1 to 50.
TEST(KbArguments, ReadersGiveTheValuesTheyAccept) {
  testing::FakeSource source;
  // create refuses names outside this list but does not demand those in it, so a case may give
  // just some of them.
  constexpr std::string_view names[] = {"query", "discipline", "limit", "cursor", "fromMessage"};
  struct Accepted {
    std::string arguments;
    std::uint64_t limit;
    std::uint64_t cursor;
    std::optional<std::string> discipline;
  };
  // The largest cursor is the top of the 64-bit range and must come through whole. A null and a
  // blank discipline both give none, while "UNSORTED" is lower-cased before the source is asked.
  const Accepted cases[] = {
      {R"({})", 10, 0, std::nullopt},
      {R"({"limit":null,"cursor":null,"discipline":null})", 10, 0, std::nullopt},
      {R"({"limit":1,"cursor":"+7"})", 1, 7, std::nullopt},
      {R"({"limit":50,"cursor":" 7 "})", 50, 7, std::nullopt},
      {R"({"cursor":"18446744073709551615"})", 10, 18446744073709551615ULL, std::nullopt},
      {R"({"discipline":"  Biology\t"})", 10, 0, "biology"},
      {R"({"discipline":"UNSORTED"})", 10, 0, "unsorted"},
      {R"({"discipline":"   "})", 10, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Must be a named object: Args only points at it, so a temporary would be gone before the
    // readers run.
    const core::Json json = parsed(c.arguments);
    auto args = Args::create(json, names);
    ASSERT_TRUE(args.has_value()) << c.arguments;
    // All three readers run on each case, so an argument that the case leaves out checks that
    // reader's default.
    EXPECT_EQ(args->count("limit", 10, 1, 50).value(), c.limit) << c.arguments;
    EXPECT_EQ(args->cursor().value(), c.cursor) << c.arguments;
    EXPECT_EQ(args->discipline(source).value(), c.discipline) << c.arguments;
  }

  // Any non-negative integer is a position; a default is not range-checked.
  const core::Json big = parsed(R"({"fromMessage":18446744073709551615})");
  auto args = Args::create(big, names);
  // With the maximum at UINT64_MAX the range check cannot refuse anything, so the largest value
  // comes back unchanged.
  EXPECT_EQ(args->count("fromMessage", 0, 0, UINT64_MAX).value(), UINT64_MAX);
  // This object has no limit, so the fallback 0 comes back although the range starts at 1.
  EXPECT_EQ(args->count("limit", 0, 1, 5).value(), 0u);
  // An integer the caller built in code (signed, not parsed) counts too.
  const core::Json built = {{"limit", 5}};
  // The int 5 is stored as signed, so count has to take it through its second branch.
  EXPECT_EQ(Args::create(built, names)->count("limit", 10, 1, 50).value(), 5u);
  // The trimmed text is given back.
  const core::Json padded = {{"query", "  cell wall \n"}};
  // The returned view points into padded, not into the temporary Args, so it is still valid when
  // compared.
  EXPECT_EQ(Args::create(padded, names)->required_string("query").value(), "cell wall");
}

// Runs whole calls because the tools, not Args, decide whether a query is measured before or after
// lower-casing.
TEST(KbArguments, QueryLengthCountsCharactersNotBytes) {
  testing::FakeSource source;
  struct Length {
    std::string_view tool;
    std::string query;
    bool accepted;
  };
  // In the last pair the search measures 300 characters and accepts; list_sessions measures 600
  // after lower-casing and refuses.
  const Length cases[] = {
      {"search_knowledge", repeat("a", 500), true},
      {"search_knowledge", "  " + repeat("a", 500) + "  ", true},  // counted after trimming
      {"search_knowledge", repeat("\u4e2d", 300), true},           // 900 bytes, 300 characters
      {"search_knowledge", repeat("\u4e2d", 501), false},
      {"list_sessions", repeat("\u4e2d", 300), true},
      {"list_sessions", repeat("a", 501), false},
      // İ lower-cases to two characters: list_sessions counts after lower-casing,
      // the search before.
      {"search_knowledge", repeat("\u0130", 300), true},
      {"list_sessions", repeat("\u0130", 300), false},
  };
  for (const auto& c : cases) {
    core::Json arguments = {{"query", c.query}};
    auto r = call(source, c.tool, arguments);
    // An accepted query succeeds although the source holds no records, so finding nothing is not
    // an error. The size printed on failure is in bytes.
    EXPECT_EQ(r.has_value(), c.accepted) << c.tool << " " << c.query.size();
    // Only a refused call has an error to read.
    if (!c.accepted) {
      EXPECT_EQ(r.error().message, R"("query" is longer than 500 characters)");
    }
  }
}

}  // namespace
}  // namespace veltrani::kb::tools
