#include "agents/prose.h"

#include <gtest/gtest.h>

namespace veltrani::agents::prose {
namespace {

using core::Json;

TEST(HealProse, Table) {
  struct Case {
    const char* in;
    const char* out;  // null: unchanged
  };
  const Case cases[] = {
      {"plain text", nullptr},
      {"already\nbroken\\nhere", nullptr},                      // a real line feed: taken as formatted
      {"First.\\n\\nSecond.", "First.\n\nSecond."},
      {"a\\tb", "a b"},                                        // a space, not a tab
      {"a\\r\\nb", "a\nb"},
      {"a\\rb\\n", "a\\rb\n"},                                 // a lone \r stays
      {"$\\nabla f$ and $\\theta$\\nThe end", "$\\nabla f$ and $\\theta$\nThe end"},
      {"\\nabla is kept\\nThe next", "\\nabla is kept\nThe next"},
      {"\\nablas\\n", "\nablas\n"},                            // only exact command names are kept
      {"\\nRightarrow\\n", "\\nRightarrow\n"},
      {"cost \\$5\\nmore", "cost \\$5\nmore"},                 // escaped dollar
      {"\\\\n stays\\n", "\\\\n stays\n"},                     // escaped backslash
      {"`a\\nb` then\\n", "`a\\nb` then\n"},                   // code span keeps its escape
      {"``x\\ny`` z\\n", "``x\\ny`` z\n"},
      {"```\\ncode\\n```", "```\ncode\n```"},                  // fences protect nothing
      {"`open\\n", "`open\n"},                                 // unclosed span
      {"$$ open\\n", "$$ open\n"},                             // unclosed display maths
      {"$$x\\ny$$\\n", "$$x\\ny$$\n"},
      {"\\( open\\n", "\\( open\n"},                           // unclosed \(
      {"\\(a\\nb\\) c\\n", "\\(a\\nb\\) c\n"},
      {"\\[a\\nb\\]\\n", "\\[a\\nb\\]\n"},
      {"$5 and $10\\nthen", "$5 and $10\nthen"},               // amounts open no span
      {"$a $\\n", "$a $\n"},                                    // a dollar after white space does not close
      {"$a $b\\n$ c\\n", "$a $b\\n$ c\n"},                      // ... so the next one does
      {"$x\\$y$\\n", "$x\\$y$\n"},                               // a backslash skips a dollar in the search
      {"$ alone\\n", "$ alone\n"},
      {"end$", nullptr},
      {"trailing\\", nullptr},
      {"\\q\\n", "\\q\n"},
      {"\u00E9t\u00E9\\n\u00A0$x\u00A0$\\n", "\u00E9t\u00E9\n\u00A0$x\u00A0$\n"},  // closer after NBSP does not close
      {"$5 $1\\n$a$\\n", "$5 $1\\n$a$\n"},                 // an opener with a closer after ones without
      {"$a\\$ $5 $b\\n", "$a\\$ $5 $b\n"},                 // none of three dollars closes
      {"\\( a\\n \\( b\\n $$ c\\n $$5\\n", "\\( a\n \\( b\n $$ c\\n $$5\n"},
  };
  for (const auto& c : cases) {
    const auto healed = heal_prose(c.in);
    if (c.out == nullptr) {
      EXPECT_EQ(healed, std::nullopt) << c.in;
    } else {
      EXPECT_EQ(healed, std::optional<std::string>(c.out)) << c.in;
    }
  }
}

// A model repeating itself up to its token limit leaves thousands of
// openers without a closer; every escape among them is still healed.
TEST(HealProse, ManyOpenersWithoutACloser) {
  std::string text = "`` code\\n";
  std::string healed = "`` code\n";
  for (int i = 0; i < 500; ++i) {
    text += "$5 \\n $1 \\( a \\t \\[ b ";
    healed += "$5 \n $1 \\( a   \\[ b ";
  }
  text += "$$5 \\n";
  healed += "$$5 \n";
  EXPECT_EQ(heal_prose(text), std::optional<std::string>(healed));
}

TEST(HealProse, StringsAndArraysAtAKey) {
  Json o = {{"s", "a\\nb"}, {"clean", "a b"}, {"list", {"x\\ny", 3, "z"}}, {"n", 5}};
  EXPECT_TRUE(heal_str_at(o, "s"));
  EXPECT_EQ(o["s"], "a\nb");
  EXPECT_FALSE(heal_str_at(o, "clean"));
  EXPECT_TRUE(heal_str_at(o, "list"));
  EXPECT_EQ(o["list"], Json({"x\ny", 3, "z"}));
  EXPECT_FALSE(heal_str_at(o, "n"));
  EXPECT_FALSE(heal_str_at(o, "missing"));
}

TEST(HealProse, ToolFields) {
  Json quiz = Json::parse(R"({"question":"Q\\nq","options":[{"label":"L\\nl","other":"o\\no"},"s\\ns"],
                              "nodeId":"n\\n1"})");
  EXPECT_TRUE(heal_tool_arguments("quiz", quiz));
  EXPECT_EQ(quiz["question"], "Q\nq");
  EXPECT_EQ(quiz["options"][0]["label"], "L\nl");
  EXPECT_EQ(quiz["options"][0]["other"], "o\\no");
  EXPECT_EQ(quiz["options"][1], "s\\ns");
  EXPECT_EQ(quiz["nodeId"], "n\\n1");

  Json probe_done = Json::parse(R"({"assessment":{"summary":"a\\nb","strands":[{"strand":"s\\nt","assessment":"x\\ny"}]}})");
  EXPECT_TRUE(heal_tool_arguments("probe_done", probe_done));
  EXPECT_EQ(probe_done["assessment"]["summary"], "a\nb");
  EXPECT_EQ(probe_done["assessment"]["strands"][0]["strand"], "s\nt");
  EXPECT_EQ(probe_done["assessment"]["strands"][0]["assessment"], "x\ny");

  Json grade = Json::parse(R"({"summary":"ok","criteria":[{"feedback":"f\\ng","criterion":"c\\nd"}]})");
  EXPECT_TRUE(heal_tool_arguments("grade_response", grade));
  EXPECT_EQ(grade["criteria"][0]["feedback"], "f\ng");
  EXPECT_EQ(grade["criteria"][0]["criterion"], "c\\nd");

  const std::pair<const char*, const char*> single[] = {
      {"problem", "statement"}, {"problem", "modelSolution"}, {"conclude", "verdict"}, {"plan_init", "mermaid"},
      {"send_to_user", "message"}, {"open_response", "prompt"}, {"open_response", "modelAnswer"}};
  for (const auto& [tool, field] : single) {
    Json args = {{field, "a\\nb"}};
    EXPECT_TRUE(heal_tool_arguments(tool, args)) << tool << " " << field;
    EXPECT_EQ(args[field], "a\nb");
  }

  Json job = {{"question", "a\\nb"}};
  EXPECT_FALSE(heal_tool_arguments("research", job));
  EXPECT_EQ(job["question"], "a\\nb");
  Json not_object = "a\\nb";
  EXPECT_FALSE(heal_tool_arguments("quiz", not_object));
}

}  // namespace
}  // namespace veltrani::agents::prose
