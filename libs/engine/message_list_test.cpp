#include "engine/message_list.h"
#include "engine/tool.h"

#include <gtest/gtest.h>

namespace veltrani::engine {
namespace {

TEST(MessageList, CopiesShareMessagesAndKeepTheirOwnNewest) {
  MessageList a{Message::user_text("one"), Message::user_text("two")};
  const MessageList b = a;
  EXPECT_EQ(&a[0], &b[0]) << "a copy shares the messages it was made with";
  a.replace_back(Message{Role::User, {TextPart{"two"}, TextPart{"three"}}});
  a.push_back(Message::user_text("four"));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.back(), Message::user_text("two")) << "replacing the newest leaves earlier copies alone";
  EXPECT_EQ(a[1].content.size(), 2u);
  EXPECT_EQ(a.size(), 3u);
}

TEST(MessageList, ReadsAndComparesLikeAVectorOfMessages) {
  std::vector<Message> v{Message::user_text("x"), Message{Role::Assistant, {TextPart{"y"}}}};
  const MessageList list(v);
  std::vector<Message> seen(list.begin(), list.end());
  EXPECT_EQ(seen, v);
  EXPECT_EQ(list.end() - list.begin(), 2);
  EXPECT_EQ(list, (MessageList{Message::user_text("x"), Message{Role::Assistant, {TextPart{"y"}}}}));
  EXPECT_NE(list, (MessageList{Message::user_text("x")}));
  EXPECT_EQ(MessageList{}, MessageList(std::vector<Message>{}));
}

// A request's tools, shared the same way: a copy points at the same
// definitions, an empty list reads as empty, and a vector converts back and
// forth unchanged.
TEST(ToolList, CopiesShareTheDefinitionsAndReadLikeTheVector) {
  const std::vector<ToolDefinition> defs{{"ls", "List the files.", Json{{"type", "object"}}}, {"read", "Read one.", {}}};
  ToolList a = defs;
  const ToolList b = a;
  EXPECT_EQ(&a[0], &b[0]);
  EXPECT_EQ(static_cast<const std::vector<ToolDefinition>&>(b), defs);
  EXPECT_EQ(std::vector<ToolDefinition>(b.begin(), b.end()), defs);
  EXPECT_EQ(to_json(b), to_json(defs));
  a = std::vector<ToolDefinition>{defs.front()};
  EXPECT_EQ(b.size(), 2u) << "replacing a list leaves earlier copies alone";
  EXPECT_EQ(a.size(), 1u);
  EXPECT_NE(a, b);
  for (const ToolList& none : {ToolList{}, ToolList(std::vector<ToolDefinition>{})}) {
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_EQ(none, ToolList{});
  }
}

// Equal lists built apart share one copy while one is held, a list that
// differs in any schema is its own, and however many lists are held, each
// reads as what it was built from.
TEST(ToolList, EqualListsInUseShareOneCopy) {
  auto defs = [](std::string type) {
    return std::vector<ToolDefinition>{{"ls", "List the files.", Json{{"type", type}}}, {"read", "Read one.", {}}};
  };
  const ToolList a = ToolList::interned(defs("object"));
  const ToolList b = ToolList::interned(defs("object"));
  EXPECT_EQ(&a[0], &b[0]);
  const ToolList other = ToolList::interned(defs("array"));
  EXPECT_NE(&other[0], &a[0]);
  EXPECT_EQ(other[0].input_schema, (Json{{"type", "array"}}));
  EXPECT_TRUE(ToolList::interned({}).empty());

  {
    const ToolList held = ToolList::interned(defs("string"));
    EXPECT_EQ(&ToolList::interned(defs("string"))[0], &held[0]);
  }
  EXPECT_EQ(ToolList::interned(defs("string"))[0].input_schema, (Json{{"type", "string"}}));

  // Past the lists it looks up, each still reads as what it was built from.
  std::vector<ToolList> many;
  for (std::size_t i = 0; i < ToolList::kInterned + 8; ++i) many.push_back(ToolList::interned(defs(std::to_string(i))));
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(many[i], ToolList(defs(std::to_string(i))));
    EXPECT_EQ(ToolList::interned(defs(std::to_string(i))), many[i]);
  }
}

}  // namespace
}  // namespace veltrani::engine
