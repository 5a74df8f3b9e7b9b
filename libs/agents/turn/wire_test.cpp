#include "agents/turn/wire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/session/projection.h"

namespace veltrani::agents::turn::wire {
namespace {

using core::Json;
using engine::ContentPart;
using engine::ImagePart;
using engine::Message;
using engine::Role;
using engine::TextPart;
using engine::ThinkingPart;
using engine::ToolCall;
using engine::ToolResult;

std::vector<Json> projected(const char* text) {
  std::vector<Json> out;
  const Json list = core::parse_json(text).value();
  for (const Json& m : list) out.push_back(m);
  return out;
}

store::SessionRecord load(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  auto doc = core::parse_json(s.str());
  EXPECT_TRUE(doc) << path;
  auto rec = store::SessionRecord::from_json(std::move(*doc));
  EXPECT_TRUE(rec) << path << ": " << (rec ? "" : rec.error());
  return std::move(*rec);
}

TEST(ToEngineMessages, ConvertsEachRoleAndMergesOneReplysResults) {
  const auto out = to_engine_messages(projected(R"([
    {"role":"user","content":"hello","timestamp":"t"},
    {"role":"assistant","content":[{"type":"thinking","text":"hm","signature":"s1"},{"type":"text","text":"Let me look."},
      {"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}},{"type":"toolCall","id":"c2","name":"ls"},
      {"type":"toolCall","id":"c3","name":"grep","arguments":"raw"},{"type":"image"},{"text":"no type"}]},
    {"role":"toolResult","toolCallId":"c1","toolName":"read","content":[{"type":"text","text":"A"},{"type":"image","dataBase64":"QQ=="},{"type":"other"},{"text":"untyped"}],"isError":true},
    {"role":"toolResult","toolCallId":"c2","toolName":"ls","content":"not a list"},
    {"role":"toolResult","toolCallId":"c3","toolName":7,"content":[{"type":"image","mediaType":"image/jpeg","dataBase64":5}],"isError":"yes"},
    {"role":"user","content":"next"},
    {"role":"toolResult","toolCallId":"c4","toolName":"late"},
    {"role":"custom","content":"never sent"},
    {"content":"no role"},
    {"role":5},
    {"role":"assistant","content":[{"type":"text","text":"one"}]},
    {"role":"assistant","content":[{"type":"text","text":"two"}]}])"));
  const std::vector<Message> expected{
      Message::user_text("hello"),
      Message{Role::Assistant,
              {ThinkingPart{"hm", "s1"}, TextPart{"Let me look."}, ToolCall{"c1", "read", Json{{"path", "a"}}},
               ToolCall{"c2", "ls", nullptr}, ToolCall{"c3", "grep", "raw"}}},
      Message{Role::User,
              {ToolResult{"c1", "read", {TextPart{"A"}, ImagePart{"image/png", "QQ=="}}, true},
               ToolResult{"c2", "ls", {}, false}, ToolResult{"c3", "", {ImagePart{"image/jpeg", ""}}, false}}},
      Message::user_text("next"),
      Message{Role::User, {ToolResult{"late", "late", {}, false}}},
      Message{Role::Assistant, {TextPart{"one"}}},
      Message{Role::Assistant, {TextPart{"two"}}},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 4) {
      // A result after a learner message opens a user message of its own.
      ASSERT_EQ(out[4].content.size(), 1u);
      EXPECT_EQ(std::get<ToolResult>(out[4].content[0]).tool_call_id, "c4");
      continue;
    }
    EXPECT_EQ(out[i], expected[i]) << i;
  }
  EXPECT_EQ(std::get<ThinkingPart>(out[1].content[0]).signature, "s1");
}

// Providers refuse empty messages and blank text blocks, and a stored reply
// can end up so: sending one would fail the session's every later turn.
TEST(ToEngineMessages, NeverSendsBlankTextOrEmptyMessages) {
  const auto out = to_engine_messages(projected(R"([
    {"role":"user","content":["a list"]},
    {"role":"user","content":"  "},
    {"role":"assistant","content":[{"type":"text","text":""}]},
    {"role":"assistant","content":"not a list"},
    {"role":"assistant"},
    {"role":"assistant","content":[{"type":"text","text":" \n"},{"type":"toolCall","id":"c","name":"n","arguments":{}}]},
    {"role":"toolResult","toolCallId":"c","toolName":"n","content":[{"type":"text","text":""}]}])"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Message{Role::Assistant, {ToolCall{"c", "n", Json::object()}}}));
  EXPECT_EQ(out[1], (Message{Role::User, {ToolResult{"c", "n", {}, false}}}));
}

// The store's JSON projection of the mixed fixture, as it was before the
// projection became views of the record (written by that projection).
TEST(EngineConversation, TheStoresProjectionOfTheMixedFixtureIsUnchanged) {
  const std::filesystem::path dir(VELTRANI_TESTDATA_DIR);
  const store::SessionRecord rec = load(dir / "wire_mix.json");
  std::ifstream in(dir / "wire_mix.projected.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json golden = core::parse_json(text.str()).value();
  for (bool pdf : {true, false}) {
    Json projected = Json::array();
    for (const Json& m : store::projection::project_for_model_with(rec, pdf)) projected.push_back(m);
    EXPECT_EQ(projected, golden.at(pdf ? "pdfReader" : "noPdfReader")) << "pdf=" << pdf;
  }
}

// The turn converts the stored messages directly, step by step; what it sends
// must be what converting the store's JSON projection gives.
TEST(EngineConversation, MatchesTheJsonProjectionOnFixtures) {
  const std::filesystem::path fixtures[] = {
      std::filesystem::path(VELTRANI_TESTDATA_DIR) / "wire_mix.json",
      std::filesystem::path(VELTRANI_SESSION_FIXTURES) / "session_full.json",
  };
  for (const auto& path : fixtures) {
    const store::SessionRecord whole = load(path);
    for (bool pdf : {true, false}) {
      const auto expected = to_engine_messages(store::projection::project_for_model_with(whole, pdf));
      EngineConversation at_once(pdf);
      EXPECT_EQ(at_once.update(whole), engine::MessageList(expected)) << path << " pdf=" << pdf;

      // Growing one message at a time, as a turn appends between steps.
      store::SessionRecord growing = whole;
      growing.messages.clear();
      EngineConversation stepwise(pdf);
      for (const auto& m : whole.messages) {
        growing.messages.push_back(m);
        const engine::MessageList sent = stepwise.update(growing);
        EXPECT_EQ(sent, engine::MessageList(to_engine_messages(
                            store::projection::project_for_model_with(growing, pdf))))
            << path << " after " << growing.messages.size() << " messages";
      }
    }
  }
}

TEST(EngineConversation, KeepsSignaturesAndSendsTheFixtureAsAProviderWould) {
  const store::SessionRecord rec = load(std::filesystem::path(VELTRANI_TESTDATA_DIR) / "wire_mix.json");
  EngineConversation conv(true);
  const engine::MessageList& out = conv.update(rec);
  // u1 with its attachment note; a1 without its blank text; r1..r3 merged;
  // the steer marker (not the plan block); the quoted question; a2 and the
  // placeholder for its open call; u3 (a3 is blank, so not sent); a4 (failed,
  // so its call gets no placeholder; the empty u4 is not sent); r9 alone;
  // a5 and the placeholder for its call.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_NE(std::get<TextPart>(out[0].content[0]).text.find("notes.pdf"), std::string::npos);
  const auto& a1 = out[1].content;
  ASSERT_EQ(a1.size(), 4u);
  EXPECT_EQ(std::get<ThinkingPart>(a1[0]).signature, "sig-a1");
  EXPECT_EQ(std::get<ToolCall>(a1[3]).arguments, nullptr);
  ASSERT_EQ(out[2].content.size(), 3u);
  EXPECT_EQ(std::get<ToolResult>(out[2].content[1]).content,
            (std::vector<engine::ToolResultPart>{ImagePart{"image/png", "iVBORw0KGgo="}, ImagePart{"image/png", "AAAA"}}));
  EXPECT_TRUE(std::get<ToolResult>(out[2].content[2]).is_error);
  EXPECT_EQ(out[3], Message::user_text("[Research result] RuBisCO is slow."));
  EXPECT_EQ(out[4], Message::user_text("> RuBisCO\n> is slow\n\nwhy is that?"));
  EXPECT_EQ(std::get<ThinkingPart>(out[5].content[0]).redacted_data, "opaque");
  const ToolResult interrupted{"c4", "quiz", {TextPart{std::string(store::projection::kInterrupted)}}, false};
  EXPECT_EQ(out[6], (Message{Role::User, {interrupted}}));
  EXPECT_EQ(out[7], Message::user_text("skip that"));
  EXPECT_EQ(out[8].role, Role::Assistant);
  EXPECT_EQ(std::get<ToolResult>(out[9].content[0]).tool_call_id, "c9");
  EXPECT_EQ(std::get<ToolCall>(out[10].content[0]).id, "c6");
  EXPECT_EQ(std::get<ToolResult>(out[11].content[0]).tool_call_id, "c6");
}

}  // namespace
}  // namespace veltrani::agents::turn::wire
