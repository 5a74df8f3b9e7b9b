/*
 * Checks the notebook document from single helpers up to the whole JSON text. Most document tests
 * fill a MapFixture with sessions, notes, nodes and chains, call write() and then read the result
 * through built(), which runs the real build on the fixture's stores. The helpers at the top make
 * messages in the stored session format. passage_parts, cut_prose and tutor_pieces are also tested
 * directly, with sizes placed right at their limits, and the last test sends a document filled to
 * its limits through an independent JSON reader.
 */
#include "documents/notebook/document.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "documents/notebook/testing/map_fixture.h"

namespace veltrani::documents::notebook::document {
namespace {

using core::Json;
using testing::MapFixture;

// Has a time of day so that the tests show it being dropped: exportedAt becomes "2024-05-06".
constexpr std::string_view kTime = "2024-05-06T07:08:09.010Z";

// A tutor message with a single text part; only such text can become the prose of a passage.
Json reply(const std::string& id, const std::string& text) {
  return {{"role", "assistant"}, {"id", id}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

// A figure is a message of its own, with empty content and the SVG under details.result. Its id is
// never what a node cites: the figure reaches a passage through a neighbouring tutor message.
Json figure(const std::string& id, const std::string& svg) {
  return {{"role", "custom"},
          {"id", id},
          {"customType", "subagent-steer"},
          {"content", ""},
          {"details", {{"kind", "visual"}, {"result", {{"svg", svg}}}}}};
}

Json learner(const std::string& id, const std::string& text) { return {{"role", "user"}, {"id", id}, {"content", text}}; }

// Without a creation time the key is left out entirely, not written as null.
Json session(const std::string& id, const std::string& title, std::optional<std::string> created_at, Json messages) {
  Json j = {{"id", id}, {"title", title}, {"messages", std::move(messages)}};
  if (created_at) j["createdAt"] = *created_at;
  return j;
}

// Exactly `bytes` long, tags included: 100 gives 5 + 89 + 6. The tags alone take 11 bytes, and
// asking for fewer would wrap the unsigned length.
std::string svg_of(std::size_t bytes) {
  const std::string open = "<svg>", close = "</svg>";
  return open + std::string(bytes - open.size() - close.size(), 'x') + close;
}

// Records a failure but still returns, with an empty document, so callers check sizes with ASSERT
// before they index into it.
NotebookDocument built(const MapFixture& map) {
  auto doc = build(map.graph(), map.chats(), kTime);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : NotebookDocument{};
}

// Compares the exact text, which fixes the key order and shows that empty lists are still written.
TEST(NotebookDocument, EmptyMap) {
  MapFixture map;
  EXPECT_EQ(to_json_text(built(map)).value_or(""),
            R"({"exportedAt":"2024-05-06","disciplines":[],"passages":[],"passagesOmitted":0,"sessions":[],"notes":[]})");
}

// Sources of every kind, passages cited again and the per-node limit.
TEST(NotebookDocument, SourcesAndPassages) {
  MapFixture map;
  map.session(session("s1", "Cell membranes", "2024-03-05T10:00:00.000Z",
                      {learner("u1", "What is osmosis?"), figure("k1", "<svg><circle r=\"1\"/></svg>"),
                       reply("a1", "  Osmosis moves water.\n\nIt needs a membrane.  "), reply("a2", "Passage two."),
                       reply("a3", "Passage three."), reply("a4", "Passage four.")}));
  // A blank title and no creation time, to cover the label and date of a session that has neither.
  map.session(session("s2", " ", std::nullopt, {reply("b1", "From an untitled session.")}));
  map.notes("src_a", "/notes/week1.md", "2024-01-02T03:04:05.000Z");
  // Cited twice by a1; then a2, a3; a4 is over the limit of three.
  map.node("n1", " Osmosis ", " Water crosses a membrane.\nDown its gradient. ",
           {{"s1", "a1"}, {"s1", "a1"}, {"s1", "a2"}, {"s1", "a3"}, {"s1", "a4"}}, "biology");
  // The passage of a2 again, made by n1.
  map.node("n2", "Diffusion", "Spreading out.", {{"s1", "a2"}, {"s1", "a4"}}, "biology");
  // A notes file, a deleted session, a learner message (no passage), twice.
  map.node("n3", "Note fact", "From notes.",
           {{"src_a", ""}, {"s_gone", "m"}, {"s_gone2", "m"}, {"s1", "u1"}, {"s1", "u1x"}});
  // Has no discipline, unlike the nodes above, so it goes under "Unsorted".
  map.node("n4", "Untitled fact", "x", {{"s2", "b1"}});
  map.chain("c1", {"n2"}, "n1", store::Relation::Supports, "Why", "Fick");
  map.chain("c2", {"n1"}, "n2", store::Relation::Entails, "  ");
  map.write();
  auto text = to_json_text(built(map));
  ASSERT_TRUE(text);
  auto json = core::parse_json(*text);
  ASSERT_TRUE(json);
  // The golden file holds the indented form, which makes a changed field easy to find. In it a4
  // should get its passage from n2, because n1 had used its three references, and the two deleted
  // sessions should appear as one source.
  testing::expect_golden("document.json", core::dump_pretty(*json).value() + "\n");
  // Parsing and dumping again must give the same bytes, so the streaming writer agrees with the
  // Json type on key order and escaping.
  EXPECT_EQ(core::dump_compact(*json).value(), *text);
}

TEST(NotebookDocument, ThreeHundredPassagesThenCounted) {
  MapFixture map;
  Json messages = Json::array();
  // The bound is inclusive: 301 replies, one more than the limit on passages.
  for (int i = 0; i <= 300; ++i) messages.push_back(reply("r" + std::to_string(i), "Reply " + std::to_string(i)));
  map.session(session("s", "Long", "2024-01-01T00:00:00.000Z", messages));
  for (int i = 0; i <= 300; ++i) map.node("n" + std::to_string(i), "N" + std::to_string(i), "s", {{"s", "r" + std::to_string(i)}});
  // Once the document is full, a message cited twice counts twice.
  map.node("late", "Late", "s", {{"s", "r300"}});
  map.write();
  auto doc = built(map);
  ASSERT_EQ(doc.passages.size(), 300u);
  // One for n300 and one for "late": r300 never got a passage, so its second citation is counted
  // again.
  EXPECT_EQ(doc.passages_omitted, 2u);
  EXPECT_EQ(doc.passages.back().n, 300u);
  const auto& last = doc.disciplines.at(0).clusters.at(0).nodes.at(300);
  // The citation that found no room still leaves its session as a source, without a number.
  ASSERT_EQ(last.sources.size(), 1u);
  EXPECT_FALSE(last.sources[0].passage);
  EXPECT_EQ(last.sources[0].label, "Long");
  // An earlier passage is still cited once the document is full.
  map.node("again", "Again", "s", {{"s", "r5"}});
  map.write();
  auto again = built(map);
  const auto& cite = again.disciplines.at(0).clusters.at(0).nodes.back().sources.at(0);
  // r5 is the sixth reply to be cited, hence number 6. The passage is found although the document
  // is full, and embed is false because an earlier node made it.
  EXPECT_EQ(cite.passage, 6u);
  EXPECT_FALSE(cite.embed);
}

TEST(NotebookDocument, FiguresWithinTheirLimits) {
  MapFixture map;
  // The sizes differ by one byte so that the expected strings below show which figures were kept
  // and in what order.
  map.session(session("s", "Figures", std::nullopt,
                      {figure("f1", svg_of(100)), figure("f2", svg_of(101)), figure("f3", svg_of(102)),
                       figure("f4", svg_of(103)), figure("f5", svg_of(104)), reply("r1", "Five figures before me."),
                       figure("big", svg_of(524289)), figure("max", svg_of(524288)), reply("r2", "Sizes."),
                       figure("plain", "no svg element"), reply("r3", "No figure."), figure("after", svg_of(50))}));
  // One node per reply, so passages 0, 1 and 2 belong to r1, r2 and r3.
  map.node("n1", "A", "a", {{"s", "r1"}});
  map.node("n2", "B", "b", {{"s", "r2"}});
  map.node("n3", "C", "c", {{"s", "r3"}});
  map.write();
  auto doc = built(map);
  ASSERT_EQ(doc.passages.size(), 3u);
  auto kinds = [](const Passage& p) {
    std::string out;
    for (const auto& part : p.parts) out += part.kind == PassagePart::Kind::Figure ? std::to_string(part.text.size()) + " " : "prose ";
    return out;
  };
  // The fifth figure, of 104 bytes, is dropped, while the prose after it is kept.
  EXPECT_EQ(kinds(doc.passages[0]), "100 101 102 103 prose ");
  EXPECT_TRUE(doc.passages[0].truncated);
  // 524,289 bytes is one over the limit for a figure and is skipped; 524,288 is exactly at it and
  // stays.
  EXPECT_EQ(kinds(doc.passages[1]), "524288 prose ");
  EXPECT_TRUE(doc.passages[1].truncated);
  // A figure after the last tutor text joins it.
  EXPECT_EQ(kinds(doc.passages[2]), "prose 50 ");
  // The message without an svg element is not taken as a figure at all, so leaving it out does not
  // count as truncation.
  EXPECT_FALSE(doc.passages[2].truncated);
}

TEST(PassageParts, Limits) {
  const std::string big = svg_of(524289), fits = svg_of(1000), prose(7000, 'p');
  bool truncated = false;
  std::size_t total = 0;
  // A message whose only piece is a figure over the limit makes no part.
  const Piece only_big[] = {{true, big}};
  EXPECT_TRUE(passage_parts(only_big, total, truncated).empty());
  EXPECT_TRUE(truncated);
  // The document's figure budget: what is left of it decides.
  total = kMaxFigureBytesTotal - 999;
  // 999 bytes are left for a figure of 1,000. The flag is reset before each call because
  // passage_parts never clears it.
  truncated = false;
  const Piece one[] = {{true, fits}};
  EXPECT_TRUE(passage_parts(one, total, truncated).empty());
  EXPECT_TRUE(truncated);
  // Now exactly 1,000 bytes are left, so the figure fits and uses up the budget.
  total = kMaxFigureBytesTotal - 1000;
  truncated = false;
  EXPECT_EQ(passage_parts(one, total, truncated).size(), 1u);
  EXPECT_EQ(total, kMaxFigureBytesTotal);
  EXPECT_FALSE(truncated);
  // Prose shares one budget; the cut ends the walk.
  total = 0;
  // The first text leaves 2,000 of the 6,000 bytes. The second has 3,001, and its only break
  // within 2,000 is at 1,500, so just the b's remain.
  const std::string first(4000, 'a'), second = std::string(1500, 'b') + "\n" + std::string(1500, 'c');
  const Piece walk[] = {{false, first}, {false, second}, {true, fits}, {false, "later"}};
  auto parts = passage_parts(walk, total, truncated);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].text, std::string(1500, 'b'));
  EXPECT_TRUE(truncated);
  // The figure after the cut would have fitted, but it was never reached and so costs nothing.
  EXPECT_EQ(total, 0u);
}

TEST(CutProse, Cases) {
  const std::string para(999, 'a');
  // Paragraphs of 1,001 bytes; the break nearest 6,000 falls inside "$$".
  std::string math = para + "\n\n" + para + "\n\n" + para + "\n\n" + para + "\n\n" + para + "\n\n" + "$$\n" +
                     std::string(500, 'x') + "\n\n" + std::string(600, 'y') + "\n$$\n\n" + std::string(3000, 'z');
  // The break at 2,010 is the last one within the budget but lies after the opening fence, so the
  // cut falls back to the one at 2,000.
  std::string fence = std::string(2000, 'a') + "\n\n```\ncode\n\n" + std::string(4000, 'c') + "\n```\n" + std::string(2000, 'd');
  // One single-byte letter and then two-byte ones, so characters start at odd offsets: 6,000 falls
  // inside one and the cut moves to 5,999.
  std::string accents = "a";
  for (int i = 0; i < 3500; ++i) accents += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
    std::size_t length;  // of the cut, a prefix of the text
  };
  // In the math case the break at 5,508 follows one unclosed "$$" and is refused. The one before
  // it ends the fifth paragraph, at 5 * 1,001 - 2 = 5,003.
  const Case cases[] = {
      {"last paragraph break outside display math", math, 6000, 5 * 1001 - 2},
      {"paragraph break inside a code fence refused", fence, 6000, 2000},
      {"one long line: at the budget", std::string(7000, 'w'), 6000, 6000},
      {"one long line: back to a character boundary", accents, 6000, 5999},
      {"line break when no paragraph break fits", std::string(3000, 'l') + "\n" + std::string(4000, 'm'), 6000, 3000},
      {"trailing white space dropped", "ab  \t\n\ncd", 8, 2},
      {"break at the very start gives nothing", "\n\nabcdef", 5, 5},
  };
  for (const auto& c : cases) {
    auto cut = cut_prose(c.text, c.budget);
    EXPECT_EQ(cut.size(), c.length) << c.name;
    // The cut must be a prefix of the text, so that nothing is dropped or changed at its start.
    EXPECT_EQ(cut, std::string_view(c.text).substr(0, cut.size())) << c.name;
  }
}

TEST(NotebookDocument, LongProseIsCut) {
  MapFixture map;
  std::string paragraphs;
  while (paragraphs.size() < 10000) paragraphs += std::string(698, 'p') + ".\n\n";
  // r1 has a break every 701 bytes; r2 has none and can only be cut at the budget itself.
  map.session(session("s", "Prose", std::nullopt, {reply("r1", paragraphs), reply("r2", std::string(7000, 'w'))}));
  map.node("n1", "A", "a", {{"s", "r1"}});
  map.node("n2", "B", "b", {{"s", "r2"}});
  map.write();
  auto doc = built(map);
  ASSERT_EQ(doc.passages.size(), 2u);
  EXPECT_TRUE(doc.passages[0].truncated);
  EXPECT_EQ(doc.passages[0].parts.at(0).text, paragraphs.substr(0, 8 * 701 - 2));  // 5,606 bytes: the last break before 6,000
  EXPECT_TRUE(doc.passages[1].truncated);
  EXPECT_EQ(doc.passages[1].parts.at(0).text.size(), 6000u);
}

TEST(TutorPieces, FiguresJoinTheNextTutorText) {
  auto record = store::SessionRecord::from_json(session(
      "s", "t", std::nullopt,
      {figure("f0", "<svg>0</svg>"), learner("u", "question"), reply("a", "first"),
       {{"role", "assistant"}, {"id", "b"}, {"content", Json::array({{{"type", "text"}, {"text", "one"}},
                                                                      {{"type", "text"}, {"text", "two"}}})}},
       figure("f1", "<svg>1</svg>"), figure("f2", "<svg>2</svg>"), reply("c", "third"), figure("f3", "<svg>3</svg>")}));
  ASSERT_TRUE(record);
  auto pieces = tutor_pieces(*record);
  // Writes pieces as "F:" for a figure and "T:" for text, in order. at() throws if the message has
  // no entry.
  auto show = [&](std::string_view id) {
    std::string out;
    for (const auto& p : pieces.at(id)) out += (p.figure ? "F:" : "T:") + std::string(p.text) + " ";
    return out;
  };
  // Only a, b and c have entries; neither the learner's message nor the figures' own ids become
  // keys.
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_EQ(show("a"), "F:<svg>0</svg> T:first ");
  // Two text parts of one message stay separate pieces under the same id.
  EXPECT_EQ(show("b"), "T:one T:two ");
  EXPECT_EQ(show("c"), "F:<svg>1</svg> F:<svg>2</svg> T:third F:<svg>3</svg> ");

  auto figures_only = store::SessionRecord::from_json(
      session("s", "t", std::nullopt, {figure("f", "<svg/>"), learner("u", "q")}));
  ASSERT_TRUE(figures_only);
  // A figure with no tutor text anywhere in the session has nothing to join, so even its id is
  // absent.
  EXPECT_TRUE(tutor_pieces(*figures_only).empty());
}

TEST(NotebookDocument, CorruptSourcesFileIsTheError) {
  MapFixture map;
  map.node("n1", "A", "a");
  map.write();
  // Done after write() so that the bad content is what build reads. An array is valid JSON, yet
  // reading the map must fail on it and name the file.
  std::ofstream(map.root() / "graph" / "sources.json", std::ios::trunc) << "[]";
  auto doc = build(map.graph(), map.chats(), kTime);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message().find("sources.json"), std::string::npos) << doc.error().message();
}

// The largest document the limits allow is one JSON value that Python's
// reader takes.
TEST(NotebookDocument, LargestDocumentReadsAsJson) {
  MapFixture map;
  Json messages = Json::array();
  // Mixes characters that need escaping, a control byte, the U+2028 separator and a four-byte
  // character. Its "$$" come in pairs, so paragraph breaks remain usable for the cut.
  const std::string awkward = "\"quotes\" \\back\\slashes\\ \t tab \x01 \u2028 line sep, $$x$$ `code` \U0001F600 ";
  for (int i = 0; i <= 300; ++i) {
    // The first 17 replies get one figure of the largest size each, one more than the document's
    // budget holds.
    if (i < 17) messages.push_back(figure("f" + std::to_string(i), svg_of(524288)));
    std::string text;
    while (text.size() < 7000) text += awkward + std::to_string(i) + "\n\n";
    messages.push_back(reply("r" + std::to_string(i), text));
  }
  map.session(session("s", awkward, "2024-01-01T00:00:00.000Z", messages));
  // The awkward text also serves as name and statement, so escaping is tested outside passages
  // too.
  for (int i = 0; i <= 300; ++i) map.node("n" + std::to_string(i), awkward, awkward, {{"s", "r" + std::to_string(i)}});
  map.write();
  auto doc = built(map);
  auto text = to_json_text(doc);
  ASSERT_TRUE(text);

  std::size_t figure_bytes = 0, figures = 0;
  for (const auto& p : doc.passages) {
    std::size_t prose = 0;
    for (const auto& part : p.parts) {
      if (part.kind == PassagePart::Kind::Figure) {
        figure_bytes += part.text.size();
        ++figures;
      } else {
        prose += part.text.size();
      }
    }
    // Summed over the parts of a passage, because they share one budget.
    EXPECT_LE(prose, kProseBytes);
  }
  EXPECT_EQ(doc.passages.size(), kMaxPassages);
  EXPECT_EQ(doc.passages_omitted, 1u);
  EXPECT_EQ(figures, 16u);  // the 17th would pass 8,388,608 bytes
  // 16 * 524,288 is exactly 8,388,608, so the budget is filled to the last byte.
  EXPECT_EQ(figure_bytes, kMaxFigureBytesTotal);

  const auto path = map.root() / "document.json";
  // The stream is a temporary, so the file is flushed and closed before the command below reads
  // it.
  std::ofstream(path, std::ios::binary) << *text;
  // Needs python3 on the path and a shell that takes single quotes; json.load raises on bad input,
  // which gives a nonzero exit status.
  const std::string command = "python3 -c 'import json,sys; json.load(sys.stdin)' < '" + path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace veltrani::documents::notebook::document
