/*
 * Checks that session records survive loading from and writing to JSON, and that the record's own
 * operations behave. The file tests push text through parse, which chains the JSON parser and
 * SessionRecord::from_json, and compare what to_json or the streaming writer gives back. Between
 * them they fix three outcomes for odd input: core members of the wrong shape refuse the whole
 * document, unusable side values are dropped, and an unknown key is kept. The record tests cover
 * id lookup, the practice kind, title derivation and carry_side_fields_from, which merges the
 * stored copy of a session into a turn's own copy.
 */
#include "store/session/record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace veltrani::store {
namespace {

using core::Json;

// Binary mode keeps the bytes as stored, so line endings take part in the golden comparison. A
// file that cannot be opened gives an empty string here, and it is the caller's ASSERT on the
// parsed record that then stops the test.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Syntax errors and record errors both come out as plain text, so a test can search the message
// without knowing which of the two stages refused the input.
std::expected<SessionRecord, std::string> parse(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return std::unexpected(doc.error().message());
  return SessionRecord::from_json(std::move(*doc));
}

// The expected golden file holds one newline after the dump, so it is added here. The streamed
// comparison works on the bare dump and needs none.
std::string pretty(const SessionRecord& r) { return core::dump_pretty(to_json(r)).value() + "\n"; }

TEST(SessionFile, GoldenFileRoundTripsToItsExpectedForm) {
  auto rec = parse(read_file("session_full.json"));
  ASSERT_TRUE(rec) << rec.error();
  // The input is compared with a separate expected file, not with itself, because loading may
  // normalise what it reads. Only the normalised form has to reproduce itself.
  const std::string expected = read_file("session_full.expected.json");
  EXPECT_EQ(pretty(*rec), expected);

  // The written form is a fixed point: loading it again changes nothing.
  auto again = parse(expected);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pretty(*again), expected);

  // The store writes the file straight from the record: the same bytes as
  // the document's dump, for every kind of message, block and side field.
  std::string streamed;
  core::JsonWriter writer(streamed, core::JsonWriter::Layout::Pretty);
  // The version is an argument on both paths, so the same 7 must go to write_json and to
  // to_json_with_version or the texts would differ.
  write_json(writer, *rec, 7);
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(streamed, core::dump_pretty(to_json_with_version(*rec, 7)).value());
}

// Each document breaks one rule and must be refused as a whole, since dropping the bad part and
// saving again would lose it for good. Duplicate keys are refused at the top level and inside
// settings, the model and usage, because keeping either value would discard the other.
TEST(SessionFile, RefusesWhatWouldLoseData) {
  struct Case {
    const char* name;
    const char* json;
    const char* error_part;
  };
  // Numbers fail in two ways. A whole number out of range is an invalid value: -1 for a count, or
  // 4294967296 (2^32) for the 32-bit version. A number that is not an unsigned 64-bit integer at
  // all is an invalid type: 1.5, 12.0 despite its whole value, and 18446744073709551616, which is
  // 2^64 and one past the largest.
  const Case cases[] = {
      {"not an object", R"([])", "invalid type"},
      {"no id", R"({"title": "t"})", "missing field `id`"},
      {"id twice", R"({"id": "a", "id": "b"})", "duplicate field `id`"},
      {"title twice", R"({"id": "a", "title": "x", "title": "y"})", "duplicate field `title`"},
      {"id not text", R"({"id": 5})", "invalid type"},
      {"title null", R"({"id": "a", "title": null})", "invalid type"},
      {"kind a number", R"({"id": "a", "kind": 1})", "invalid type"},
      {"messages null", R"({"id": "a", "messages": null})", "invalid type"},
      {"turns an object", R"({"id": "a", "turns": {}})", "invalid type"},
      {"bytes negative", R"({"id": "a", "attachmentsBytes": -1})", "invalid value"},
      {"bytes fractional", R"({"id": "a", "attachmentsBytes": 1.5})", "invalid type"},
      {"version too large", R"({"id": "a", "version": 4294967296})", "invalid value"},
      {"model without provider", R"({"id": "a", "settings": {"model": {"id": "m"}}})", "missing field `provider`"},
      {"model id twice", R"({"id": "a", "settings": {"model": {"provider": "p", "id": "m", "id": "n"}}})",
       "duplicate field `id`"},
      {"settings key twice", R"({"id": "a", "settings": {"thinkingLevel": "x", "thinkingLevel": "y"}})",
       "duplicate field `thinkingLevel`"},
      {"turn without id", R"({"id": "a", "turns": [{"steps": []}]})", "missing field `id`"},
      {"run without start", R"({"id": "a", "extractions": [{"at": "x"}]})", "missing field `startedAt`"},
      {"count 12.0", R"({"id": "a", "turns": [{"id": "t", "steps": [{"inputTokens": 12.0}]}]})", "invalid type"},
      {"count negative", R"({"id": "a", "turns": [{"id": "t", "steps": [{"inputTokens": -1}]}]})", "invalid value"},
      {"count beyond u64", R"({"id": "a", "turns": [{"id": "t", "steps": [{"inputTokens": 18446744073709551616}]}]})",
       "invalid type"},
      {"usage key twice", R"({"id": "a", "titleUsage": {"steps": [], "steps": []}})", "duplicate field `steps`"},
      {"step not an object", R"({"id": "a", "titleUsage": {"steps": [3]}})", "CallUsage"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.json);
    ASSERT_FALSE(r) << c.name;
    // Only a part of the message is matched, so its wording may grow as long as the field name or
    // error class stays in it.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

// These members may be malformed without costing the user the session. Each document must load and
// then write as if the bad values had never been there, which is why one expected text serves all
// the cases. Matching is exact, so "User" is no title source and "Biology" no discipline. Null
// counts as absent for kind, createdAt and version, whereas a null title or messages is refused
// above.
TEST(SessionFile, ToleratesUnusableSideValues) {
  const char* cases[] = {
      R"({"id": "a", "subject": 5, "review": "x", "annotations": {}, "attachments": null, "titleSource": "User"})",
      R"({"id": "a", "subject": {"discipline": "Biology", "source": "user"}, "review": {"nodeIds": ["  "]}})",
      R"({"id": "a", "subject": {"discipline": "biology", "source": "User"}, "review": {"results": []}})",
      R"({"id": "a", "subject": null, "review": null, "tree": null, "kind": null, "createdAt": null, "version": null})",
      R"({"id": "a", "titleSource": null, "annotations": [1, {"id": "x"}], "attachments": [{"id": "x"}]})",
  };
  for (const char* c : cases) {
    auto r = parse(c);
    ASSERT_TRUE(r) << c << ": " << r.error();
    EXPECT_EQ(core::dump_compact(to_json(*r)).value(), R"({"id":"a","title":"","messages":[]})") << c;
  }
}

// Defaults are left out of the written form: the title source "prompt", zero attachment bytes, and
// empty turns or extractions. Empty settings are different and stay as an object, so present and
// absent settings remain distinguishable. The last case shows that members are written in the
// record's order, not the input's, with the unknown key "examples" after the known ones.
TEST(SessionFile, WritesOnlyWhatIsSet) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"id": "a", "titleSource": "prompt"})", R"({"id":"a","title":"","messages":[]})"},
      {R"({"id": "a", "titleSource": "user"})", R"({"id":"a","title":"","titleSource":"user","messages":[]})"},
      {R"({"id": "a", "attachmentsBytes": 0})", R"({"id":"a","title":"","messages":[]})"},
      {R"({"id": "a", "attachmentsBytes": 1})", R"({"id":"a","title":"","messages":[],"attachmentsBytes":1})"},
      {R"({"id": "a", "settings": {}})", R"({"id":"a","title":"","messages":[],"settings":{}})"},
      {R"({"id": "a", "turns": [], "extractions": []})", R"({"id":"a","title":"","messages":[]})"},
      {R"({"id": "a", "examples": 1, "version": 1, "kind": "practice"})",
       R"({"id":"a","title":"","kind":"practice","messages":[],"version":1,"examples":1})"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(core::dump_compact(to_json(*r)).value(), c.out) << c.in;
  }
}

TEST(SessionRecord, CreateAndQueries) {
  auto r = SessionRecord::create("chat_1", "t", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(core::dump_compact(to_json(r)).value(),
            R"({"id":"chat_1","title":"t","createdAt":"2026-01-01T00:00:00.000Z",)"
            R"("updatedAt":"2026-01-01T00:00:00.000Z","messages":[]})");

  // An id is found on messages with an unknown role too, as "raw_1" shows, but only when it is a
  // JSON string. The number 42 is not turned into the text "42".
  EXPECT_FALSE(r.has_message_id("m1"));
  r.messages.push_back(StoredMessage::from_json(core::parse_json(R"({"role":"user","id":"m1","content":"x"})").value()));
  r.messages.push_back(StoredMessage::from_json(core::parse_json(R"({"role":"odd","id":"raw_1"})").value()));
  r.messages.push_back(StoredMessage::from_json(core::parse_json(R"({"role":"odd","id":42})").value()));
  EXPECT_TRUE(r.has_message_id("m1"));
  EXPECT_TRUE(r.has_message_id("raw_1"));
  EXPECT_FALSE(r.has_message_id("42"));

  // The kind is compared exactly, without folding case or trimming, and an unset kind is not
  // practice.
  for (auto [kind, practice] : {std::pair{"practice", true}, {"Practice", false}, {"practice ", false}}) {
    r.kind = kind;
    EXPECT_EQ(r.is_practice(), practice) << kind;
  }
  r.kind.reset();
  EXPECT_FALSE(r.is_practice());
}

TEST(SessionRecord, DeriveTitle) {
  const std::string w60(60, 'a'), w20(20, 'b'), w100(100, 'c');
  std::string words72;  // "aaaa ... " words summing to exactly 72 characters
  for (int i = 0; i < 14; ++i) words72 += "abcd ";
  // Fourteen groups of five characters make 70, and "ab" brings the text to the limit of 72.
  words72 += "ab";
  ASSERT_EQ(words72.size(), 72u);
  struct Case {
    std::string in;
    std::string out;
  };
  // Runs of whitespace, including the no-break and ideographic spaces, collapse to one space and
  // vanish at the ends. Longer text is cut at a word boundary: with "x" added the last word no
  // longer fits, leaving 14 words and 13 spaces, 14 * 4 + 13 = 69. A single word of 100 has no
  // boundary and is cut hard at 72. After the 60-character word the next would reach 81, so the
  // title ends there although "cc" alone would fit.
  const Case cases[] = {
      {"  two\n\twords  ", "two words"},
      {"", ""},
      {" \u00a0\u3000\n", ""},
      {words72, words72},
      {words72 + "x", words72.substr(0, 69)},  // 73 characters: cut after the last whole word
      {w100, std::string(72, 'c')},
      {w60 + " " + w20 + " cc", w60},  // later, shorter words are not tried
      // Characters outside the BMP count as one each: 36 emoji and 35 spaces fit.
      {[] {
         std::string s;
         // Once the trailing space is gone, 37 emoji and 36 spaces make 73 characters, one too
         // many, so the last emoji is dropped and 71 remain.
         for (int i = 0; i < 37; ++i) s += "\U0001F600 ";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 36; ++i) s += (i ? " \U0001F600" : "\U0001F600");
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(session::derive_title(c.in), c.out) << c.in;
}

// The stored copy wins for title, title source, settings, annotations, attachment bytes and
// subject, and its lack of a subject clears the turn's. Tree and turns stay the turn's own. Marker
// details are merged by id: mk1 has none and takes the stored ones, mk2 holds text that cannot
// take a key and is left alone, and mk3 gains "inverted" beside its own "keep".
TEST(SessionRecord, CarriesOtherWritersFieldsIntoTheTurnCopy) {
  auto turn = parse(R"({"id": "a", "title": "old", "messages": [
      {"role": "custom", "id": "mk1", "customType": "artifact"},
      {"role": "custom", "id": "mk2", "customType": "artifact", "details": "text"},
      {"role": "custom", "id": "mk3", "customType": "artifact", "details": {"keep": 1}},
      {"role": "user", "id": "u9", "content": "turn's own"}],
      "tree": {"t": 1}, "turns": [{"id": "turn_1"}], "subject": {"discipline": "law", "source": "user"}})")
                  .value();
  auto disk = parse(R"({"id": "a", "title": "renamed", "titleSource": "user", "messages": [
      {"role": "custom", "id": "mk1", "customType": "artifact", "details": {"inverted": true}},
      {"role": "custom", "id": "mk2", "customType": "artifact", "details": {"inverted": true}},
      {"role": "custom", "id": "mk3", "customType": "artifact", "details": {"inverted": false}}],
      "annotations": [{"id": "n", "kind": "bookmark", "anchor": {"messageId": "mk1"}}],
      "attachmentsBytes": 7, "settings": {"thinkingLevel": "high"}})")
                  .value();
  turn.carry_side_fields_from(disk);
  EXPECT_EQ(core::dump_compact(to_json(turn)).value(),
            R"({"id":"a","title":"renamed","titleSource":"user","messages":[)"
            R"({"role":"custom","id":"mk1","customType":"artifact","content":"","display":false,"details":{"inverted":true}},)"
            R"({"role":"custom","id":"mk2","customType":"artifact","content":"","display":false,"details":"text"},)"
            R"({"role":"custom","id":"mk3","customType":"artifact","content":"","display":false,"details":{"keep":1,"inverted":false}},)"
            R"({"role":"user","id":"u9","content":"turn's own"}],)"
            R"("tree":{"t":1},"turns":[{"id":"turn_1","steps":[]}],"settings":{"thinkingLevel":"high"},)"
            R"("annotations":[{"id":"n","kind":"bookmark","color":null,"anchor":{"messageId":"mk1","quote":"",)"
            R"("prefix":"","suffix":"","start":0,"end":0},"note":null,"label":null,"createdAt":""}],"attachmentsBytes":7})");
}

TEST(SessionRecord, CarryingKeepsMessagesAnotherWriterAppended) {
  // The turn's copy was loaded before an answer and a marker were stored;
  // an entry without an id is the copy's to decide.
  auto turn = parse(R"({"id": "a", "title": "t", "messages": [
      {"role": "user", "id": "u1", "content": "q"},
      {"role": "assistant", "id": "reply", "content": []}]})")
                  .value();
  auto disk = parse(R"({"id": "a", "title": "t", "messages": [
      {"role": "user", "id": "u1", "content": "q"},
      {"role": "toolResult", "id": "ans", "toolCallId": "q1", "toolName": "quiz", "content": [], "isError": false},
      {"anything": "without an id"},
      {"role": "custom", "id": "late", "customType": "problem-dismissed", "details": {"inverted": true}}]})")
                  .value();
  turn.carry_side_fields_from(disk);
  std::vector<std::string> ids;
  for (const auto& m : turn.messages) ids.emplace_back(m.id().value_or("(none)"));
  // Messages known only to the stored copy go after the turn's own, in their stored order, so
  // "reply" stays ahead of "ans" and "late". The shared u1 is not doubled.
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "reply", "ans", "late"}));
  // Carrying the same stored copy again must add nothing, since the ids appended the first time
  // are now recognised.
  turn.carry_side_fields_from(disk);
  EXPECT_EQ(turn.messages.size(), 4u);
}

}  // namespace
}  // namespace veltrani::store
