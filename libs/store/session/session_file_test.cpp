/*
 * Checks that the quick ways of reading a session text give the same result as reading it through
 * a whole JSON document, errors included. The document reading serves as the reference: each
 * result is flattened to one string by describe, and the strings are compared. expect_same
 * compares the direct reading and read itself, and expect_same_in_runs compares the reading in
 * runs for several run counts. Cases also state whether the quick path takes the text or leaves
 * it, since a quick path that always declined would otherwise agree with everything. The other
 * helpers build texts, either compact or in the line layout at which a transcript can be cut.
 */
#include "store/session/session_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_writer.h"
#include "store/session/transcript_cut.h"

namespace veltrani::store::session_file {
namespace {

// The cases are built around this limit: versions 0 and 1 are read as records, while 1.5, 2, 3 and
// 7 come back as TooNew.
constexpr std::uint32_t kSupported = 1;

// Binary mode keeps the bytes as they are on disk, line ends included. A file that cannot be
// opened gives an empty string, not an error, so the caller has to check for that.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The record's written form (its own version kept), or a note that it
// cannot be written.
std::string written(const SessionRecord& r) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::Layout::Pretty);
  // A record without a version is written as version 0, the same as one that really holds 0. The
  // note added below keeps the two apart in a comparison.
  write_json(w, r, r.version.value_or(0));
  if (!w.finish()) return "<not writable>";
  if (!r.version) out += "\n<no version>";
  return out;
}

// Which items and blocks are known and which raw: two records may write the
// same bytes while one holds a block raw that the other knows.
std::string kinds(const SessionRecord& r) {
  // The result has one group per message: the index of the alternative it holds, then for
  // assistant messages and tool results the indexes of their blocks in parentheses, then a space.
  // An assistant message with no blocks still shows "()", so it differs from an item that has no
  // block list at all.
  std::string out;
  for (const auto& m : r.messages) {
    out += std::to_string(m.value().index());
    // Points into the message, which outlives the loop body; null for the kinds whose content is
    // not a list of blocks.
    const std::vector<Block>* blocks = m.assistant() ? &m.assistant()->content
                                       : m.tool_result() ? &m.tool_result()->content
                                                         : nullptr;
    if (blocks) {
      out += '(';
      for (const auto& b : *blocks) out += std::to_string(b.value().index());
      out += ')';
    }
    out += ' ';
  }
  return out;
}

// Turns each of the three outcomes into text with its own form, so that one string comparison
// covers them all and a failure prints both sides in full. The error message is part of the text,
// so readings that fail for different reasons count as different.
std::string describe(const std::expected<Read, std::string>& r) {
  if (!r) return "error: " + r.error();
  if (const auto* too_new = std::get_if<TooNew>(&*r)) {
    return "too new: " + std::to_string(too_new->version) + " " + too_new->text;
  }
  const auto& rec = std::get<SessionRecord>(*r);
  // The title source is added as a number, so that a difference in it shows even where the written
  // records are the same.
  return written(rec) + "\nkinds: " + kinds(rec) + "\nsource: " + std::to_string(static_cast<int>(rec.title_source));
}

// The direct reading and the reading through the whole document agree on
// `text`; `direct` says whether the direct reading takes the text itself.
void expect_same(std::string_view name, const std::string& text, bool direct) {
  SCOPED_TRACE(std::string(name));
  // With 0 the readings are told that no byte after the text may be read; the padded call at the
  // end covers the other situation.
  const auto via_document = detail::read_via_document(text, 0, kSupported);
  const auto fast = detail::read_direct(text, 0, kSupported);
  // Checked in both directions: a text that the direct reading wrongly gives up fails here too,
  // although read would still return the right result by falling back.
  EXPECT_EQ(fast.has_value(), direct) << describe(via_document);
  if (fast) {
    // The direct reading never reports an error itself, it only declines, so a result from it
    // where the document reading fails is a mismatch. The assertion leaves this helper only; the
    // calling test goes on with its next case.
    ASSERT_TRUE(via_document) << via_document.error();
    EXPECT_EQ(describe(*fast), describe(via_document));
  }
  // Whichever path read takes inside, its outcome must be the reference one. For texts with
  // `direct` false this exercises the fallback and its error message.
  EXPECT_EQ(describe(read(text, 0, kSupported)), describe(via_document));
  // In place, with the padding a file read leaves.
  std::string padded = text;
  // Reserving after the copy makes the capacity at least kJsonPadding larger than the size, and
  // that spare room is what the next call reports as readable.
  padded.reserve(text.size() + core::kJsonPadding);
  EXPECT_EQ(describe(read(padded, padded.capacity() - padded.size(), kSupported)), describe(via_document));
}

// The transcript read in runs agrees with the document on `text`; `taken`
// says whether the runs are read (the cut found and proven) for some count.
void expect_same_in_runs(std::string_view name, const std::string& text, std::optional<bool> taken) {
  SCOPED_TRACE(std::string(name));
  const std::string expected = describe(detail::read_via_document(text, 0, kSupported));
  // Set when at least one run count is taken. A single count may decline, but each one that does
  // give a result has to match the document.
  bool read = false;
  // Upper limits, not exact counts. Different counts move the places where the items are divided,
  // so the same text is tried with several cuts.
  for (const std::size_t runs : {2, 3, 5}) {
    if (const auto in_runs = detail::read_in_runs(text, kSupported, runs)) {
      read = true;
      EXPECT_EQ(describe(*in_runs), expected) << runs << " runs";
    }
  }
  // Without an expectation only the results are compared, and whether the cut succeeds is left
  // open.
  if (taken) {
    EXPECT_EQ(read, *taken) << expected;
  }
}

// Each case again in the layout the store writes, where the transcript can
// be cut: read in runs whenever it is cut and the direct reading takes it.
void expect_same_laid_out(std::string_view name, const std::string& text) {
  const auto doc = core::parse_json(text);
  // A text that does not parse has no laid-out form, so the broken cases end here and are covered
  // by expect_same alone.
  if (!doc) return;
  const auto laid_out = core::dump_pretty(*doc);
  if (!laid_out) return;
  const bool cut = store::detail::cut_transcript(*laid_out, 2).has_value();
  // The verdict is taken afresh from the laid-out text, since that is no longer the case's own
  // bytes. These texts stay below the 512 KiB at which read_direct tries runs, so this is the
  // verdict of the single parse and an independent check on the runs.
  const bool direct = detail::read_direct(*laid_out, 0, kSupported).has_value();
  expect_same_in_runs(std::string(name) + ", laid out", *laid_out, cut && direct);
}

// Puts `more` before the transcript, so its members are met first: doc("[]", "\"version\": 2")
// gives {"id": "chat_t", "version": 2, "messages": []}. `more` is one or more members without a
// comma at the end.
std::string doc(std::string_view messages, std::string_view more = "") {
  std::string t = R"({"id": "chat_t", )";
  if (!more.empty()) {
    t += more;
    t += ", ";
  }
  return t + R"("messages": )" + std::string(messages) + "}";
}

// The items of `messages` three times over: enough to cut between.
std::string thrice(std::string_view messages) {
  // Strips the first and last character unseen, so `messages` must start with its bracket and end
  // with it, without white space around: "[5]" becomes "[5,5,5]".
  const std::string_view items = messages.substr(1, messages.size() - 2);
  // An empty list stays as it is; joining three empty strings would give "[,,]", which is not
  // JSON.
  if (items.empty()) return std::string(messages);
  return "[" + std::string(items) + "," + std::string(items) + "," + std::string(items) + "]";
}

// Arrays inside each other, the innermost one empty: nested(2) is "[[]]". The depth cases rely on
// `levels` being exactly the number of levels added.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `count` members "k0": 0, "k1": 1, ... (each followed by a comma).
std::string many_members(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out;
}

// Odd items and blocks do not make the direct reading give up the text: it leaves such an item to
// the item's own JSON reading, so each case here expects to be taken. The deepest cases all reach
// 128 levels in total. For an unknown key these are the root, the transcript, the item and 125
// arrays; for tool arguments the content list and the block add two, which leaves 123.
TEST(SessionFileRead, ItemsReadAsTheDocumentReadsThem) {
  struct Case {
    const char* name;
    // The transcript's array as JSON text, in the bracketed form that thrice needs.
    std::string messages;
  };
  const Case cases[] = {
      {"user", R"([{"role":"user","id":"u","content":"c","timestamp":"t"}])"},
      {"user, unknown keys kept in order, the first of a repeat",
       R"([{"quote":{"messageId":"m","text":"t"},"role":"user","id":"u","x":1,"content":"c","x":2,"intent":"explain"}])"},
      {"user timestamp null", R"([{"role":"user","id":"u","content":"c","timestamp":null}])"},
      {"user timestamp a number", R"([{"role":"user","id":"u","content":"c","timestamp":5}])"},
      {"user without content", R"([{"role":"user","id":"u"}])"},
      {"user content null", R"([{"role":"user","id":"u","content":null}])"},
      {"user id twice", R"([{"role":"user","id":"u","id":"v","content":"c"}])"},
      {"role twice", R"([{"role":"user","role":"user","id":"u","content":"c"}])"},
      {"role a number", R"([{"role":1,"id":"u","content":"c"}])"},
      {"role unknown", R"([{"role":"system","id":"u","content":"c"}])"},
      {"no role", R"([{"id":"u","content":"c"}])"},
      {"not objects", R"([5, null, [], "text", true, -1.5, {}])"},
      {"assistant with every key",
       R"([{"role":"assistant","id":"a","content":[],"timestamp":"t","provider":"p","model":"m",)"
       R"("usage":{"inputTokens":1,"outputTokens":2},"stopReason":"stop","errorMessage":"","contextWindow":200000,"z":[1]}])"},
      {"assistant nulls where optional",
       R"([{"role":"assistant","id":"a","usage":null,"errorMessage":null,"provider":null,"contextWindow":null}])"},
      {"assistant content null", R"([{"role":"assistant","id":"a","content":null}])"},
      {"assistant content an object", R"([{"role":"assistant","id":"a","content":{}}])"},
      {"assistant content twice", R"([{"role":"assistant","id":"a","content":[],"content":[]}])"},
      {"assistant usage of any type", R"([{"role":"assistant","id":"a","usage":[1,"x"]},{"role":"assistant","id":"b","usage":7}])"},
      {"contextWindow negative", R"([{"role":"assistant","id":"a","contextWindow":-1}])"},
      {"contextWindow with exponent", R"([{"role":"assistant","id":"a","contextWindow":1e3}])"},
      {"contextWindow with fraction", R"([{"role":"assistant","id":"a","contextWindow":1.0}])"},
      {"contextWindow minus zero", R"([{"role":"assistant","id":"a","contextWindow":-0}])"},
      {"contextWindow largest u64", R"([{"role":"assistant","id":"a","contextWindow":18446744073709551615}])"},
      {"contextWindow largest i64", R"([{"role":"assistant","id":"a","contextWindow":9223372036854775807}])"},
      {"contextWindow a text", R"([{"role":"assistant","id":"a","contextWindow":"5"}])"},
      {"blocks of each kind",
       R"([{"role":"assistant","id":"a","content":[{"type":"thinking","text":"p","signature":"s"},)"
       R"({"text":"t","type":"text"},{"type":"toolCall","name":"quiz","id":"c1","arguments":{"q":[1,{"b":null}]},"partial":false},)"
       R"({"type":"toolCall","id":"c2","name":"probe"},{"type":"toolCall","id":"c3","name":"n","arguments":null},)"
       R"({"type":"toolCall","id":"c4","name":"n","arguments":"{\"a\":1}"}]}])"},
      {"odd blocks stay raw, the reply known",
       R"([{"role":"assistant","id":"a","content":[{"type":"image","data":"AAAA"},{"type":"thinking","thinking":"old"},)"
       R"("bare",7,null,[],{"type":"text","text":"d","text":"e"},{"type":"text","type":"text","text":"t"},)"
       R"({"type":"toolCall","id":"c","name":"n","arguments":null,"id":"d"},{"type":"toolCall","name":"n"},)"
       R"({"type":"text","text":5},{"type":"text","text":null},{"type":5,"text":"t"},{"text":"t"},)"
       R"({"type":"text","text":"t","x":1,"x":2}]}])"},
      {"tool result",
       R"([{"role":"toolResult","id":"r","toolCallId":"c","toolName":"quiz","content":[{"type":"text","text":"ok"}],)"
       R"("details":{"score":0.5},"isError":true,"timestamp":"t","y":null}])"},
      {"tool result defaults", R"([{"role":"toolResult","id":"r","toolCallId":"c","details":null}])"},
      {"tool result isError null", R"([{"role":"toolResult","id":"r","toolCallId":"c","isError":null}])"},
      {"tool result toolName null", R"([{"role":"toolResult","id":"r","toolCallId":"c","toolName":null}])"},
      {"tool result without toolCallId", R"([{"role":"toolResult","id":"r"}])"},
      {"tool result content of text", R"([{"role":"toolResult","id":"r","toolCallId":"c","content":"x"}])"},
      {"marker", R"([{"role":"custom","id":"k","customType":"phase","content":"x","display":true,"details":{"inverted":1}}])"},
      {"marker defaults", R"([{"role":"custom","id":"k","customType":"x","details":null}])"},
      {"marker display null", R"([{"role":"custom","id":"k","customType":"x","display":null}])"},
      {"marker display a number", R"([{"role":"custom","id":"k","customType":"x","display":1}])"},
      {"numbers of every form in kept values",
       R"([{"role":"user","id":"u","content":"c","n":[0,-0,-0.0,1e3,1E-3,0.1,1.5e300,-9223372036854775808,)"
       R"(9223372036854775808,18446744073709551615,123456789012345678]}])"},
      {"escapes", R"([{"role":"user","id":"\u0075\"\\\/\b\f\n\r\t","content":"\ud83d\ude00 é \u00e9 \u0000",)"
                  R"("\u0071uote":1}])"},
      {"an escaped role key", R"([{"\u0072ole":"user","id":"u","content":"c"},{"role":"\u0075ser","id":"v","content":"c"}])"},
      {"empty keys and texts", R"([{"role":"user","id":"","content":"","":""}])"},
      {"no items", "[]"},
      {"an item and a block with many unknown keys",
       R"([{)" + many_members(40) + R"("role":"user","id":"u","content":"c"},{"role":"assistant","id":"a","content":[{)" +
           many_members(40) + R"("type":"text","text":"t"}]}])"},
      {"tool arguments as deep as allowed",
       R"([{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":)" + nested(123) +
           "}]}]"},
      {"an unknown key as deep as allowed", R"([{"role":"user","id":"u","content":"c","x":)" + nested(125) + "}]"},
      {"a raw item as deep as allowed", R"([{"role":"odd","x":)" + nested(125) + "}]"},
  };
  for (const auto& c : cases) {
    expect_same(c.name, doc(c.messages), true);
    // One item gives no boundary to cut at, so the items are repeated before they are laid out.
    expect_same_laid_out(c.name, doc(thrice(c.messages)));
  }
}

// Here the direct reading may decline, and the flag fixes when. Order matters for versions: with
// "version" 1 and then 3 the newer one is noticed before the repeat is, so the text is taken. With
// "id" twice before version 3 the repeat stops the direct reading first, and the document reading
// has to find the version. The cases that are too deep go one level past the limit, as with root,
// transcript, item and 126 arrays, which make 129.
TEST(SessionFileRead, RecordsAndErrorsReadAsTheDocumentReadsThem) {
  struct Case {
    const char* name;
    // A string and not a character pointer, so that a case can hold a NUL byte with more text
    // behind it.
    std::string text;
    bool direct;  // whether the direct reading takes the text itself
  };
  const Case cases[] = {
      {"no messages", R"({"id": "chat_t"})", true},
      {"every record key",
       R"({"zz": 1, "title": "T", "id": "chat_t", "titleSource": "generated", "titleUsage": {"steps": [{"inputTokens": 1}]},)"
       R"("subject": {"source": "user", "discipline": "biology"}, "subjectUsage": null, "createdAt": "c", "updatedAt": null,)"
       R"("kind": "practice", "messages": [], "tree": {"root": [1, 2]}, "turns": [{"id": "t", "steps": []}],)"
       R"("extractions": [], "settings": {"model": {"provider": "p", "id": "m"}, "x": 1}, "annotations": [],)"
       R"("attachments": [], "attachmentsBytes": 12, "review": {"nodeIds": ["n1"]}, "version": 1, "zz": 2, "a": {}})",
       true},
      {"title source unknown", R"({"id": "chat_t", "titleSource": "User"})", true},
      {"side values unusable", R"({"id": "a", "subject": 5, "review": "x", "annotations": {}, "attachments": null})", true},
      {"version null", R"({"id": "chat_t", "version": null})", true},
      {"version newer", doc("[]", R"("version": 2)"), true},
      {"version newer as a fraction", doc("[]", R"("version": 1.5)"), true},
      {"version beyond 32 bits", doc("[]", R"("version": 99999999999)"), true},
      {"version newer after a message", R"({"id": "chat_t", "messages": [{"role":"user"}], "version": 7})", true},
      {"version newer after an older one", R"({"id": "chat_t", "version": 1, "version": 3})", true},
      {"version newer after a repeated key", R"({"id": "a", "id": "b", "version": 3})", false},
      {"version newer with the record unreadable", R"({"title": 5, "version": 3})", false},
      {"version as text", R"({"id": "chat_t", "version": "2"})", false},
      {"version negative", R"({"id": "chat_t", "version": -1})", false},
      {"version too large for 32 bits", R"({"id": "chat_t", "version": 4294967296})", true},
      {"version zero", R"({"id": "chat_t", "version": 0})", true},
      {"version with a fraction, not newer", R"({"id": "chat_t", "version": 0.5})", false},
      {"version beyond 64 bits", R"({"id": "chat_t", "version": 18446744073709551616})", false},
      {"id twice", R"({"id": "a", "id": "b"})", false},
      {"messages twice", R"({"id": "a", "messages": [], "messages": []})", false},
      {"messages null", R"({"id": "a", "messages": null})", false},
      {"messages an object", R"({"id": "a", "messages": {}})", false},
      {"no id", R"({"title": "t", "messages": []})", false},
      {"id a number", R"({"id": 5})", false},
      {"title null", R"({"id": "a", "title": null})", false},
      {"settings model without provider", R"({"id": "a", "settings": {"model": {"id": "m"}}})", false},
      {"turn without id", R"({"id": "a", "turns": [{"steps": []}]})", false},
      {"not an object", R"([{"id": "a"}])", false},
      {"a text", R"("chat_t")", false},
      {"empty", "", false},
      {"white space", " \n", false},
      {"broken", R"({"id": "a", "messages": [)", false},
      {"trailing text", R"({"id": "a"} x)", false},
      {"a NUL after the value", std::string(R"({"id": "a"})") + '\0' + "x", false},
      {"a bad escape", R"({"id": "a\q"})", false},
      {"a lone surrogate", R"({"id": "a", "x": "\ud800"})", false},
      {"bytes that are not UTF-8", "{\"id\": \"a\xff\"}", false},
      {"an integer beyond 64 bits in an item",
       doc(R"([{"role":"user","id":"u","content":"c","n":18446744073709551616}])"), false},
      {"an integer below -2^63 in an item", doc(R"([{"role":"user","id":"u","content":"c","n":-9223372036854775809}])"),
       false},
      {"a number beyond a double", doc(R"([{"role":"user","id":"u","content":"c","n":1e400}])"), false},
      {"tool arguments too deep",
       doc(R"([{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":)" +
           nested(124) + "}]}]"),
       false},
      {"an unknown key too deep", doc(R"([{"role":"user","id":"u","content":"c","x":)" + nested(126) + "}]"), false},
      {"a raw item too deep", doc(R"([{"role":"odd","x":)" + nested(126) + "}]"), false},
      {"a raw block too deep", doc(R"([{"role":"assistant","id":"a","content":[{"x":)" + nested(124) + "}]}]"), false},
      {"a top-level value too deep", doc("[]", R"("x": )" + nested(128)), false},
      {"too deep, then version newer", doc("[]", R"("x": )" + nested(128) + R"(, "version": 3)"), false},
      {"a repeated unknown key too deep", doc(R"([{"role":"user","id":"u","content":"c","x":1,"x":)" + nested(126) + "}]"),
       false},
  };
  for (const auto& c : cases) {
    expect_same(c.name, c.text, c.direct);
    expect_same_laid_out(c.name, c.text);
  }
}

// A session file in the store's layout: `items` (laid out at their depth)
// between the top-level lines `before` and `after` (comma-ended but the last).
std::string laid_out(const std::vector<std::string>& items, std::string_view before = "", std::string_view after = "") {
  // The indentation is part of the test: members stand at two spaces and the transcript opens and
  // closes on lines of its own. Changing it may stop cut_transcript from finding a cut.
  std::string t = "{\n  \"id\": \"chat_t\",\n";
  t += before;
  t += "  \"messages\": [\n";
  for (std::size_t i = 0; i < items.size(); ++i) t += items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  // No line end yet, because either a comma with more members or the end of the root follows the
  // bracket.
  t += "  ]";
  if (!after.empty()) t += ",\n" + std::string(after);
  return t + "\n}\n";
}

// `more` goes between the id and the content, so it must consist of whole lines that end in a
// comma and a line break. The braces stand at four spaces, the depth of an item in laid_out.
std::string user_item(std::string_view id, std::string_view more = "") {
  return "    {\n      \"role\": \"user\",\n      \"id\": \"" + std::string(id) + "\",\n" + std::string(more) +
         "      \"content\": \"c\"\n    }";
}

std::string without(std::string text, std::string_view part) {
  // Removes the first occurrence only. `part` has to be present: erase throws std::out_of_range
  // when find returns npos.
  return text.erase(text.find(part), part.size());
}

TEST(SessionFileRead, TranscriptReadInRunsAsTheDocumentReadsIt) {
  const std::vector<std::string> three = {user_item("u1"), user_item("u2"), user_item("u3")};
  // Item boundaries of the layout inside an item, and a closing line there.
  const std::string odd_lines = user_item("u2", "      \"x\": [\n    {\n    },\n    {\n    }\n      ],\n");
  // The inner array closes at two spaces, just where the transcript's own bracket stands, so
  // indentation alone cannot tell the two apart.
  const std::string early_close = user_item("u2", "      \"x\": [1\n  ],\n");
  // One level too many: root, transcript, item and 126 arrays make 129. A run is parsed as an
  // array of its own, where the same item lies one level higher, so the limit has to be counted
  // from the item's depth in the whole document.
  const std::string deep = user_item("u2", "      \"x\": " + nested(126) + ",\n");
  // The deepest that is accepted, 3 + 125 = 128 levels.
  const std::string deep_enough = user_item("u2", "      \"x\": " + nested(125) + ",\n");
  struct Case {
    const char* name;
    std::string text;
    std::optional<bool> taken;  // none where it depends on the cut
  };
  // The declined cases fail at different steps. Where the transcript line belongs to an inner
  // object, the head closed by "]}" leaves the root open and does not parse. Bad or too deep items
  // fail in their run. A second transcript, a missing id or a broken member shows only when the
  // text around the items is read. A newer version before the transcript is still taken, as that
  // last step returns TooNew before it reaches "messages".
  const Case cases[] = {
      {"three items", laid_out(three), true},
      {"members after the transcript", laid_out(three, R"(  "title": "T",)" "\n", R"(  "turns": [],)" "\n  \"zz\": 1"), true},
      {"a newer version after the transcript", laid_out(three, "", R"(  "version": 3)"), true},
      {"a newer version before the transcript", laid_out(three, "  \"version\": 2,\n"), true},
      {"an item as deep as allowed", laid_out({user_item("u1"), deep_enough, user_item("u3")}), true},
      {"the transcript twice", laid_out(three, "", R"(  "messages": [])"), false},
      {"an item too deep", laid_out({user_item("u1"), deep, user_item("u3")}), false},
      {"a bad escape in an item", laid_out({user_item("u1"), user_item("u\\q"), user_item("u3")}), false},
      {"an integer beyond 64 bits in an item",
       laid_out({user_item("u1"), user_item("u2", "      \"n\": 18446744073709551616,\n"), user_item("u3")}), false},
      {"a broken member after the transcript", laid_out(three, "", R"(  "version": })"), false},
      {"text after the document", laid_out(three) + "x", false},
      {"no id", without(laid_out(three), "  \"id\": \"chat_t\",\n"), false},
      {"a transcript line that is not the root's",
       "{\n  \"x\": {\n  \"messages\": [\n" + three[0] + ",\n" + three[1] + "\n  ]\n  },\n  \"id\": \"a\"\n}\n", false},
      {"a transcript line that is not the root's, after an empty transcript",
       "{\n  \"messages\": [],\n  \"x\": {\n  \"messages\": [\n" + three[0] + ",\n" + three[1] +
           "\n  ]\n  },\n  \"id\": \"a\"\n}\n",
       false},
      {"a root that is an array", "[\n  \"messages\": [\n" + three[0] + ",\n" + three[1] + "\n  ]\n]\n", false},
      {"the layout's lines inside an item", laid_out({user_item("u1"), odd_lines, user_item("u3"), user_item("u4")}),
       std::nullopt},
      {"a closing line inside an item", laid_out({user_item("u1"), early_close, user_item("u3")}), false},
  };
  for (const auto& c : cases) {
    // Makes sure that a cut is found, so that a case expected to decline does so in the proof or
    // the reading and not because nothing was cut. A failure here ends the whole test, later cases
    // included.
    ASSERT_TRUE(store::detail::cut_transcript(c.text, 2)) << c.name;
    expect_same_in_runs(c.name, c.text, c.taken);
  }
}

// A transcript long enough to be read in runs, through read itself.
TEST(SessionFileRead, LongTranscriptReadsAsTheDocumentReadsIt) {
  std::vector<std::string> items;
  // With 3000 items this text alone comes to 1,200,000 bytes, which already passes the 1,048,576
  // asserted below.
  const std::string content(400, 'w');
  for (int i = 0; i < 3000; ++i) {
    // Odd numbers give user messages that carry the text under an unknown key, even ones assistant
    // messages with a text block. Neighbours thus differ in kind and id, and items joined in the
    // wrong order would show.
    items.push_back(i % 2 ? user_item("u" + std::to_string(i), "      \"text\": \"" + content + "\",\n")
                          : "    {\n      \"role\": \"assistant\",\n      \"id\": \"a" + std::to_string(i) +
                                "\",\n      \"content\": [\n        {\n          \"type\": \"text\",\n          \"text\": \"" +
                                content + "\"\n        }\n      ]\n    }");
  }
  const std::string text = laid_out(items, "", R"(  "version": 1)");
  // Keeps the text well above the 512 KiB at which read_direct turns to runs, should the items
  // ever be made smaller.
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  // Goes through runs only where core::useful_parts gives two or more; with four, for example, one
  // round is enough and up to four runs are asked for. On a single thread the same call tests the
  // plain parse.
  expect_same("long transcript", text, true);
  // Asks for the runs directly, so they are tested on a long text whatever the number of threads.
  expect_same_in_runs("long transcript", text, true);
}

// Every session file kept beside the tests, and those of the tutor's
// replay fixtures.
TEST(SessionFileRead, FixturesReadAsTheDocumentReadsThem) {
  const std::filesystem::path here = VELTRANI_TESTDATA_DIR;
  const std::filesystem::path tutor = here / "../../../agents/testdata";
  const std::filesystem::path files[] = {
      here / "session_full.json",           here / "session_full.expected.json",
      tutor / "turn_replay.json",           tutor / "turn_replay.expected.json",
      tutor / "wire_mix.json",              tutor / "assembly/prober_general.json",
      tutor / "assembly/practice_review.json", tutor / "assembly/teacher_sciences.json",
  };
  for (const auto& f : files) {
    const std::string text = read_file(f);
    // A missing file reads as empty too, and an empty text would pass the comparison below
    // unnoticed, since both readings refuse it.
    ASSERT_FALSE(text.empty()) << f;
    // The fixtures need not all be readable sessions. Those the document reading accepts must be
    // taken by the direct reading as well, and the rest must be declined with the same error from
    // read.
    expect_same(f.filename().string(), text, detail::read_via_document(text, 0, kSupported).has_value());
  }
}

}  // namespace
}  // namespace veltrani::store::session_file
