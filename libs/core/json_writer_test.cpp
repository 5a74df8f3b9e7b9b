// The writer against nlohmann's own serializer, the form every file on disk
// was written in before it: the same bytes for every value, and a refusal
// exactly where nlohmann refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
#include "core/json_writer.h"

namespace veltrani::core {
namespace {

// nlohmann's bytes, or none where it refuses the value.
std::optional<std::string> reference(const Json& v, int indent) {
  try {
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

// Our three writers against nlohmann: pretty, compact, and compact appended
// (which must leave the text before it alone when it refuses).
void expect_same_as_reference(const Json& v, const std::string& what) {
  auto expect = [&](const std::expected<std::string, JsonError>& got, int indent) {
    auto want = reference(v, indent);
    ASSERT_EQ(got.has_value(), want.has_value()) << what << " indent " << indent;
    if (want) {
      EXPECT_EQ(*got, *want) << what << " indent " << indent;
    }
  };
  expect(dump_pretty(v), 2);
  expect(dump_compact(v), -1);
  std::string out = "kept";
  auto appended = append_compact(out, v);
  expect(appended ? std::expected<std::string, JsonError>(out.substr(4)) : std::unexpected(appended.error()), -1);
  if (!appended) {
    EXPECT_EQ(out, "kept") << what;
  }
}

TEST(JsonWrite, TextsEscapeAsNlohmannDoes) {
  std::string every_low_byte;
  for (int c = 0; c < 0x80; ++c) every_low_byte += static_cast<char>(c);
  const std::string texts[] = {
      "",
      every_low_byte,
      "\"",
      "\\",
      "12345678\"",               // the escape just past an 8-byte run
      "1234567\n",                // the escape as the last byte of a run
      "\n1234567890123456\x1f",   // escapes at both ends of two runs
      "Stra\xc3\x9f" "e \xe2\x86\x92 \xf0\x9f\x98\x80 \x7f",
      std::string("nul\0inside", 10),
  };
  for (const auto& t : texts) {
    expect_same_as_reference(Json(t), "text " + t);
    expect_same_as_reference(Json{{t, t}}, "key " + t);
  }
}

TEST(JsonWrite, InvalidUtf8IsRefusedWhereNlohmannRefusesIt) {
  const std::string bad[] = {
      "x\xff",          // never a UTF-8 byte
      "\x80",           // a continuation alone
      "ends in \xc3",   // cut before the quote
      "\xc0\x80",       // overlong
      "\xed\xa0\x80",   // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe2\x86",       // cut three-byte sequence
  };
  for (const auto& t : bad) {
    expect_same_as_reference(Json(t), "text");
    expect_same_as_reference(Json{{"fine", Json::array({1, t})}}, "in array");
    expect_same_as_reference(Json{{t, 1}}, "key");
  }
}

TEST(JsonWrite, NumbersAndShapes) {
  Json nested = Json::object();
  nested["a"] = Json::array({Json::object(), Json::array(), Json::array({Json::array({nullptr})})});
  nested["b"] = Json{{"c", Json{{"d", true}}}, {"e", false}};
  // A repeated key is written where it stands.
  auto& members = static_cast<Json::object_t::Container&>(nested.get_ref<Json::object_t&>());
  members.emplace_back("a", Json(1));
  const Json values[] = {
      Json(0),
      Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.0),
      Json(-0.0),
      Json(1.5),
      Json(2.0),
      Json(1e300),
      Json(1e-7),
      Json(0.1 + 0.2),
      Json(std::numeric_limits<double>::denorm_min()),
      Json(std::nan("")),
      Json(-std::numeric_limits<double>::infinity()),
      Json(nullptr),
      Json::array(),
      Json::object(),
      nested,
      Json::binary({1, 2, 3}),
  };
  for (const auto& v : values) expect_same_as_reference(v, v.type_name());
}

// Values streamed through the writer give the bytes of the document they
// describe, nested in and around whole documents, empty containers included.
TEST(JsonWrite, StreamedValuesMatchTheirDocument) {
  const Json doc = Json::parse(R"({"a":[],"b":{},"c":[-1,2,0.5,true,null,"s\n",{"d":[1]},{"e":{}},[[]]],"f":"é"})");
  for (auto layout : {JsonWriter::Layout::Pretty, JsonWriter::Layout::Compact}) {
    std::string out = "before";
    JsonWriter w(out, layout);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.begin_object();
    w.end_object();
    w.key("c");
    w.begin_array();
    w.number(std::int64_t{-1});
    w.number(std::uint64_t{2});
    w.number(0.5);
    w.boolean(true);
    w.null();
    w.string("s\n");
    w.value(Json{{"d", Json::array({1})}});
    w.begin_object();
    w.key("e");
    w.value(Json::object());
    w.end_object();
    w.begin_array();
    w.value(Json::array());
    w.end_array();
    w.end_array();
    w.key("f");
    w.string("é");
    w.end_object();
    ASSERT_TRUE(w.finish());
    const bool pretty = layout == JsonWriter::Layout::Pretty;
    EXPECT_EQ(out, "before" + (pretty ? dump_pretty(doc) : dump_compact(doc)).value());
  }
  std::string out = "before";
  JsonWriter w(out, JsonWriter::Layout::Pretty);
  w.begin_array();
  w.string("fine");
  w.string("cut \xe2\x82");
  w.end_array();
  EXPECT_EQ(w.finish().error().message(), "text is not valid UTF-8");
  EXPECT_EQ(out, "before");
}

// Drained in chunks, the text is the same bytes as held whole, whatever
// the chunk size; a bad text fails finish() even when its chunk was cut
// off before it, and a refusing drain stops draining.
TEST(JsonWrite, DrainedChunksJoinToTheWholeText) {
  const Json doc = Json::parse(
      R"({"messages":[{"role":"user","content":"Stra\u00dfe \u2192 \ud83d\ude00"},{"role":"assistant","content":[{"type":"text","text":"x"}],"n":[1,2.5,null,true]}],"title":"\u00e9t\u00e9","empty":{},"list":[]})");
  auto write = [&](JsonWriter& w) {
    w.begin_object();
    for (const auto& [name, member] : doc.items()) {
      w.key(name);
      if (name != "messages") {
        w.value(member);
        continue;
      }
      w.begin_array();
      for (const auto& m : member) w.value(m);
      w.end_array();
    }
    w.end_object();
  };
  for (auto layout : {JsonWriter::Layout::Pretty, JsonWriter::Layout::Compact}) {
    std::string whole = "head";
    JsonWriter plain(whole, layout);
    write(plain);
    ASSERT_TRUE(plain.finish());
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100'000}}) {
      std::string out = "head", drained;
      JsonWriter w(out, layout);
      int calls = 0;
      w.drain_into(
          [&](std::string_view p) {
            EXPECT_GE(p.size(), chunk);
            drained += p;
            ++calls;
            return true;
          },
          chunk);
      write(w);
      ASSERT_TRUE(w.finish()) << chunk;
      EXPECT_EQ("head" + drained + out.substr(4), whole) << chunk;
      if (chunk <= 7) {
        EXPECT_GT(calls, 1) << chunk;
      }
    }
  }

  const std::string cut = "cut \xe2\x82";
  std::string out, drained;
  JsonWriter bad(out, JsonWriter::Layout::Compact);
  bad.drain_into([&](std::string_view p) { drained += p; return true; }, 1);
  bad.begin_array();
  bad.string("fine");
  bad.string(cut);
  bad.string("after the bad chunk, nothing more is drained");
  bad.end_array();
  EXPECT_EQ(bad.finish().error().message(), "text is not valid UTF-8");
  EXPECT_EQ(drained.find(cut), std::string::npos);

  std::string kept;
  std::vector<std::string> offered;
  JsonWriter refused(kept, JsonWriter::Layout::Compact);
  refused.drain_into([&](std::string_view p) { offered.emplace_back(p); return offered.size() < 2; }, 1);
  refused.begin_array();
  for (int i = 0; i < 5; ++i) refused.number(std::int64_t{i});
  refused.end_array();
  ASSERT_TRUE(refused.finish());
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0] + kept, "[0,1,2,3,4]");
}

// Streamed or handed over as a document, nesting counts the same way: at
// the reader's limit it is written, one level more fails and leaves `out`.
TEST(JsonWrite, NestingPastTheReadersLimitIsRefused) {
  auto deep_document = [](std::size_t levels) {
    Json v = Json::array();
    for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
  };
  struct Case {
    std::size_t streamed;  // arrays opened by the writer's own calls
    std::size_t document;  // levels of the document written inside them
    bool ok;
  };
  for (const auto& c : {Case{kMaxJsonDepth, 0, true}, Case{kMaxJsonDepth + 1, 0, false},
                        Case{3, kMaxJsonDepth - 3, true}, Case{3, kMaxJsonDepth - 2, false},
                        Case{0, kMaxJsonDepth + 1, false}, Case{1, 100'000, false}}) {
    std::string out = "before";
    JsonWriter w(out, JsonWriter::Layout::Compact);
    for (std::size_t i = 0; i < c.streamed; ++i) w.begin_array();
    if (c.document > 0) w.value(deep_document(c.document));
    for (std::size_t i = 0; i < c.streamed; ++i) w.end_array();
    auto done = w.finish();
    EXPECT_EQ(done.has_value(), c.ok) << c.streamed << " + " << c.document;
    if (c.ok) {
      EXPECT_TRUE(parse_json(std::string_view(out).substr(6)));
    } else {
      EXPECT_EQ(done.error().message(), "nested deeper than 128 levels");
      EXPECT_EQ(out, "before");
    }
  }
}

// The scan the writer (and the map's plain line reader) rests on: every
// special byte at every position around its 16-byte steps, behind bytes
// that look close to special (0x20, 0x7f, '!', ']', high bytes).
TEST(JsonText, FindsTheFirstSpecialByteWhereverItIs) {
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string plain;
    for (std::size_t i = 0; i < size; ++i) plain += " \x7f!]\xc3\xa9~"[i % 7];
    EXPECT_EQ(find_json_special(plain), size);
    for (std::size_t at = 0; at < size; ++at) {
      for (char special : {'"', '\\', '\0', '\n', '\x1f'}) {
        std::string s = plain;
        s[at] = special;
        EXPECT_EQ(find_json_special(s), at) << size << " " << at;
        EXPECT_EQ(find_json_special(s, at + 1), size) << size << " " << at;
      }
    }
  }
}

// Random texts over the bytes that matter, at every length around the
// writer's 8-byte runs.
TEST(JsonWrite, RandomTextsMatchByteForByte) {
  const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80", "\xc3", "\xa9", "\xff"};
  std::mt19937 rng(37);
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) t += pieces[rng() % std::size(pieces)];
    expect_same_as_reference(Json::array({t, Json{{t, round}}}), "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace veltrani::core
