/*
 * Exercises the reader, the writers and the typed helpers together: where errors are placed and
 * what they may say, how repeated keys and number kinds survive, and the nesting limit that reader
 * and writers share. Several tests feed one function's output to another, since whatever is
 * written must be readable again. The last test runs the reader from several threads on documents
 * above 1 MiB.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json_depth.h"

namespace veltrani::core {
namespace {

// Columns count bytes from 1. In the second case the first object fills columns 1 to 8 and a space
// column 9, so the fault is the brace at 10. A number out of range is reported at its last
// character: ` 1e400` ends at column 6. Texts holding a NUL are built with an explicit length, as
// the constructor would otherwise stop at that byte.
TEST(Json, ParseErrorsNameKindLineAndColumnOnly) {
  struct Case {
    std::string text;
    std::string kind_part;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"", "unexpected end of input", 1, 1},
      {"{\"a\": 1} {\"b\": 2}", "expected end of input", 1, 10},
      {"{\n  \"a\": tru\n}", "invalid literal", 2, 11},
      {"[1,]", "unexpected ']'", 1, 4},
      {"[1,\n 1e400]", "number out of range", 2, 6},
      // nlohmann's lexer reads NUL as the end of input; the bytes after it
      // must not be dropped unread.
      {std::string("{\"a\":1}\0xyz", 11), "unexpected NUL byte; expected end of input", 1, 8},
      {std::string("[1]\0", 4), "unexpected NUL byte; expected end of input", 1, 4},
      {std::string("-7\0 secret", 10), "unexpected NUL byte; expected end of input", 1, 3},
      {std::string("[1,\n 2]\n\0", 9), "unexpected NUL byte; expected end of input", 3, 1},
      {std::string("[1\0]", 4), "unexpected end of input", 1, 3},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // Must stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().kind.find(c.kind_part), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().line, c.line) << r.error().message();
    EXPECT_EQ(r.error().column, c.column) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(
        " at line " + std::to_string(c.line) + " column " + std::to_string(c.column)));
  }
  // An empty view without storage (an absent body) reads as the empty text.
  auto none = parse_json(std::string_view{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), parse_json("").error().message());
}

// Each document breaks in a different way: an unterminated string, a raw control character, a
// missing quote, an unknown escape, a byte that is not UTF-8 and a number too large for a double.
// The faults sit in or beside the planted value, where a message quoting the last token read would
// reveal it.
TEST(Json, ParseErrorOfADamagedCredentialQuotesNothing) {
  const std::string docs[] = {
      "{\"refreshToken\": \"rt-SECRETVALUE\n",
      "{\"refreshToken\": \"rt-SECRETVALUE\x01\"}",
      "{\"refreshToken\": rt-SECRETVALUE}",
      "{\"apiKey\": \"sk-SECRETVALUE\\q\"}",
      "{\"apiKey\": \"sk-SECRETVALUE\xff\"}",
      "{\"pin\": 9e99999, \"apiKey\": \"sk-SECRETVALUE\"}",
  };
  for (const auto& d : docs) {
    auto r = parse_json(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("rt-"), std::string::npos) << r.error().message();
    // The overflowing number is document content too, so its digits must stay out of the message.
    EXPECT_EQ(r.error().message().find("99999"), std::string::npos) << r.error().message();
  }
}

TEST(Json, RepeatedKeysStayVisibleAndRoundTrip) {
  // The second document holds an integer beyond 64 bits, which takes the
  // exact (slower) reader: both readers must keep repeats the same way.
  const std::string docs[] = {
      R"({"a":1,"b":{"x":true,"x":false},"a":2})",
      R"({"a":1,"b":{"x":true,"x":false},"a":2,"n":18446744073709551616})",
  };
  for (const auto& text : docs) {
    auto j = parse_json(text);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->at("a"), 1);  // lookups see the first occurrence
    EXPECT_EQ(json::first_repeated_key(*j), "a");
    EXPECT_EQ(json::first_repeated_key(j->at("b")), "x");
    EXPECT_EQ(json::member(*j, "a").error(), "duplicate field `a`");
    EXPECT_EQ(json::get_bool(j->at("b"), "x").error(), "duplicate field `x`");
  }
  // Only the first document is compared as text: the large integer in the second is held as
  // floating point and would not be written back with the same digits.
  EXPECT_EQ(dump_compact(*parse_json(docs[0])).value(), docs[0]);
  EXPECT_EQ(json::first_repeated_key(*parse_json(R"({"a":1,"b":2})")), std::nullopt);
}

// The cases sit on the edges of the integer types: -2^63 is the lowest signed value, 2^64-1 the
// highest unsigned one, and 2^64 no longer fits and becomes floating point. A fraction or an
// exponent makes a number floating point even when its value is whole.
TEST(Json, NumberKindsAgreeAcrossReaders) {
  struct Case {
    std::string text;
    Json::value_t type;
  };
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(j->type(), c.type) << c.text;
    // The same text inside an array must give the same kind as it does at the root.
    auto wrapped = parse_json("[" + c.text + "]");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->at(0).type(), c.type) << c.text;
  }
}

TEST(Json, DepthLimit) {
  // nest(2) gives "[[]]", so n is exactly the depth.
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nest(kMaxJsonDepth)));
  auto deep = parse_json(nest(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");
  // The key contains `[`, an escaped quote and `{`, none of which may count as nesting. The object
  // itself is level 1, so the 128th bracket on the second line opens level 129 and is where the
  // error points.
  auto keyed = parse_json("{\"a[\\\"{\":\n" + nest(kMaxJsonDepth) + "}");
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().message(), "recursion limit exceeded at line 2 column 128");
  EXPECT_FALSE(parse_json(nest(100'000)));
}

// A value built in memory can nest deeper than any reader accepts; the
// writers must refuse it, or a store would save a file it then cannot open.
TEST(Json, WritersRefuseWhatTheReaderRefuses) {
  // Starts from {} at depth 1 and wraps it n-1 times, so the result nests exactly n levels.
  auto nested = [](std::size_t n) {
    Json v = Json::object();
    for (std::size_t i = 1; i < n; ++i) {
      Json outer = Json::object();
      outer["s"] = 1;  // first: a member added later would copy the deep one
      outer["k"] = std::move(v);
      v = std::move(outer);
    }
    return v;
  };
  const Json at_limit = nested(kMaxJsonDepth);
  EXPECT_EQ(json_depth(at_limit), kMaxJsonDepth);
  auto text = dump_compact(at_limit);
  ASSERT_TRUE(text);
  EXPECT_TRUE(parse_json(*text));
  EXPECT_TRUE(dump_pretty(at_limit));

  // One array around a value that is just at the limit makes 129 levels, the smallest depth that
  // must be refused.
  Json over = Json::array({nested(kMaxJsonDepth)});
  EXPECT_EQ(json_depth(over), kMaxJsonDepth + 1);
  for (auto dump : {dump_compact, dump_pretty}) {
    auto r = dump(over);
    ASSERT_FALSE(r);
    // The fault lies in a value and not in a text, so the message has no line or column.
    EXPECT_EQ(r.error().message(), "nested deeper than 128 levels");
  }
  // The string starts with content so that a partial append, or a reset to empty, would show.
  std::string out = "prefix";
  EXPECT_FALSE(append_compact(out, over));
  EXPECT_EQ(out, "prefix");

  EXPECT_EQ(json_depth(Json(5)), 0u);
  EXPECT_EQ(json_depth(Json::array()), 1u);
  // The explicit limit of 10 ends the count there, although the value nests 100,000 levels.
  EXPECT_EQ(json_depth(nested(100'000), 10), 10u) << "counting stops at the limit";
}

TEST(Json, Layouts) {
  Json v = Json::object();
  // The literal is split after \x9f because a hex escape takes every hex digit that follows, and
  // the `e` would become part of it.
  v["title"] = "Stra\xc3\x9f" "e / \"q\"";
  v["items"] = Json::array();
  v["meta"] = Json::object();
  v["n"] = Json::array({1, 2.5});
  // The quote is escaped, while the slash and the non-ASCII letter are written as they are. Empty
  // containers stay on one line.
  EXPECT_EQ(dump_pretty(v).value(),
            "{\n"
            "  \"title\": \"Stra\xc3\x9f" "e / \\\"q\\\"\",\n"
            "  \"items\": [],\n"
            "  \"meta\": {},\n"
            "  \"n\": [\n"
            "    1,\n"
            "    2.5\n"
            "  ]\n"
            "}");
  EXPECT_EQ(dump_compact(v).value(), "{\"title\":\"Stra\xc3\x9f" "e / \\\"q\\\"\",\"items\":[],\"meta\":{},\"n\":[1,2.5]}");
}

TEST(Json, InvalidUtf8CannotBeWritten) {
  // The valid member comes first, so the bad string is only met after there is already something
  // to write; `out` must still end up unchanged.
  Json v = {{"ok", "fine"}, {"bad", "x\xff"}};
  EXPECT_FALSE(dump_pretty(v));
  std::string out = "prefix";
  auto r = append_compact(out, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "prefix");
  // The message may not carry the offending byte, which would make the error text itself invalid
  // UTF-8.
  EXPECT_EQ(r.error().message().find('\xff'), std::string::npos);
}

TEST(Json, TypedReaderTexts) {
  auto doc = parse_json(R"({"s":"a\"b","u":5,"neg":-1,"f":1.5,"whole":2.0,"b":true,"n":null,"arr":[],"obj":{}})").value();
  struct Case {
    std::string got;
    std::string want;
  };
  // Each read here has to fail, since error() is taken without a check. `neg` has the right type
  // but the wrong range and so gives "invalid value", whereas 2.0 is refused as i64 by its type
  // even though it is whole.
  const Case cases[] = {
      {json::get_string(doc, "missing").error(), "missing field `missing`"},
      {json::get_u64(doc, "s").error(), R"(invalid type: string "a\"b", expected u64)"},
      {json::get_u64(doc, "neg").error(), "invalid value: integer `-1`, expected u64"},
      {json::get_u64(doc, "f").error(), "invalid type: floating point `1.5`, expected u64"},
      {json::get_i64(doc, "whole").error(), "invalid type: floating point `2.0`, expected i64"},
      {json::get_string(doc, "u").error(), "invalid type: integer `5`, expected a string"},
      {json::get_string(doc, "b").error(), "invalid type: boolean `true`, expected a string"},
      {json::get_bool(doc, "n").error(), "invalid type: null, expected a boolean"},
      {json::get_string(doc, "arr").error(), "invalid type: sequence, expected a string"},
      {json::get_f64(doc, "obj").error(), "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(json::get_u64(doc, "u").value(), 5u);
  // An integer is accepted where f64 is wanted, but the reverse is refused above.
  EXPECT_EQ(json::get_f64(doc, "u").value(), 5.0);
  // Null counts as absent for the optional readers, while the required get_bool above reports the
  // same field as a type error. A wrong type stays an error for both.
  EXPECT_EQ(json::opt_string(doc, "n").value(), std::nullopt);
  EXPECT_EQ(json::opt_string(doc, "absent").value(), std::nullopt);
  EXPECT_EQ(json::opt_u64(doc, "s").error(), R"(invalid type: string "a\"b", expected u64)");
  // 2^63 is one more than the largest signed 64-bit value, so the conversion must fail and not
  // wrap to a negative number.
  EXPECT_EQ(json::as_i64(Json(std::uint64_t{1} << 63)).error(), "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(Json, ExtraMembersKeepOrderAndRepeats) {
  auto doc = parse_json(R"({"id":"x","z":1,"a":2,"z":3,"title":"t"})").value();
  // Both `z` members survive, with `a` still between them; merging repeats or sorting keys would
  // change this text.
  EXPECT_EQ(dump_compact(json::extra_members(doc, {"id", "title"})).value(), R"({"z":1,"a":2,"z":3})");
}

}  // namespace
}  // namespace veltrani::core

namespace veltrani::core {
namespace {

// Large documents go through a shared parser or, when it is busy, one of
// their own: threads reading at once must each get their own document back.
TEST(Json, LargeDocumentsReadConcurrently) {
  // The tag tells the documents apart, so a thread that received another thread's result would
  // notice. Every item repeats `k`, which lets the check below also see whether repeats survive in
  // a large document.
  auto make = [](int tag) {
    std::string text = "{\"tag\":" + std::to_string(tag) + ",\"items\":[";
    for (int i = 0; i < 40'000; ++i) text += (i ? "," : "") + std::string(R"({"k":"value text","k":)") + std::to_string(i) + "}";
    return text + "]}";
  };
  std::vector<std::string> texts;
  for (int t = 0; t < 4; ++t) texts.push_back(make(t));
  // Guards the premise of the test: the texts must really be larger than 1 MiB. With 40,000 items
  // of roughly 29 bytes each they come to about 1.15 million bytes.
  ASSERT_GT(texts[0].size(), std::size_t{1} << 20);
  std::vector<std::thread> threads;
  // Threads only count failures here, and the main thread asserts on the total after joining them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs; the
    // texts are shared by reference and no longer modified.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto j = parse_json(texts[t]);
        // The failed parse is tested first, as the lookups after it need a document. Looking at
        // item 39,999, the last one, shows that the array was read to its end.
        if (!j || j->at("tag") != t || j->at("items").size() != 40'000 ||
            json::first_repeated_key(j->at("items").at(39'999)) != "k") {
          ++wrong;
        }
      }
    });
  }
  // Joining comes before the count is read and before the locals the threads refer to are
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace veltrani::core
