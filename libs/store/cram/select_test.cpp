/*
 * Checks the tier rules and the exact order of picks on small hand-made candidate lists. Most
 * inputs are given out of rank order, so that a passing result comes from the ranking and not from
 * the input's order. Between them the tests cover the budget, the premise pass and each tie-break
 * of the sort.
 */
#include "store/cram/select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::store::cram {
namespace {

CramCandidate node(std::string id) {
  CramCandidate c;
  // The name is copied before the id is moved from; the other way round it would read a moved-from
  // string.
  c.name = id;
  c.id = std::move(id);
  return c;
}

std::vector<std::string> ids(const std::vector<CramPick>& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks) out.push_back(p.id);
  return out;
}

TEST(CramSelect, TheWorkedExampleTiersAndOrdersItsPicks) {
  // A exam-marked; B weak; C a key idea concluding "E entails C"; D and G
  // support each other; F in no chain.
  auto a = node("A"), b = node("B"), c = node("C"), d = node("D"), e = node("E"), f = node("F"), g = node("G");
  a.exam_highlighted = true;
  b.strength = 1;
  c.key_highlighted = true;
  c.chain_conclusion = true;
  c.link_count = 1;
  e.link_count = 1;
  d.link_count = 2;
  g.link_count = 2;
  // Reverse of the alphabet. D and G tie on tier, strength and links, so the name puts D first; C
  // has one link and follows them.
  const std::vector<CramCandidate> candidates = {g, f, e, d, c, b, a};
  const std::vector<EntailsChain> chains = {{{"E"}, "C"}};

  EXPECT_EQ(tier_of(a), CramTier::ExamMarked);
  EXPECT_EQ(tier_of(b), CramTier::Trouble);
  EXPECT_EQ(tier_of(c), CramTier::Core);
  EXPECT_EQ(tier_of(d), CramTier::Core);
  EXPECT_EQ(tier_of(e), CramTier::Rest);
  EXPECT_EQ(select(candidates, chains, 15),
            (std::vector<CramPick>{{"A", CramTier::ExamMarked},
                                   {"B", CramTier::Trouble},
                                   {"D", CramTier::Core},
                                   {"G", CramTier::Core},
                                   {"C", CramTier::Core},
                                   {"E", CramTier::Premise},
                                   {"F", CramTier::Rest}}));
  // The budget can end the picks inside any pass.
  EXPECT_EQ(ids(select(candidates, chains, 5)), (std::vector<std::string>{"A", "B", "D", "G", "C"}));
  // The sixth place goes to E from the premise pass, so F is the one cut.
  EXPECT_EQ(ids(select(candidates, chains, 6)), (std::vector<std::string>{"A", "B", "D", "G", "C", "E"}));
  EXPECT_TRUE(select(candidates, chains, 0).empty());
}

TEST(CramSelect, BudgetsOfFifteenAndThirtyTakeTheWeakestMarkedFirst) {
  EXPECT_EQ(pick_budget(5), 15u);
  EXPECT_EQ(pick_budget(10), 30u);
  std::vector<CramCandidate> candidates;
  for (int i = 0; i < 40; ++i) {
    auto c = node("n" + std::to_string(100 + i));
    c.exam_highlighted = i < 20;
    // The marked nodes run through strengths 5, 4, 3, 2, 1, four nodes of each. Sixteen are below
    // 5, so a budget of fifteen is full before strength 5 is reached.
    c.strength = static_cast<std::uint8_t>(i < 20 ? 5 - i % 5 : 3);
    candidates.push_back(c);
  }
  const auto fifteen = select(candidates, {}, 15);
  ASSERT_EQ(fifteen.size(), 15u);
  for (const auto& p : fifteen) EXPECT_EQ(p.tier, CramTier::ExamMarked) << p.id;
  // Strength 5 (i % 5 == 0) is left out of the fifteen, the four strongest.
  for (const auto& p : fifteen) EXPECT_NE((std::stoi(p.id.substr(1)) - 100) % 5, 0) << p.id;
  const auto thirty = select(candidates, {}, 30);
  ASSERT_EQ(thirty.size(), 30u);
  // Indexes 0 to 19 hold the marked nodes. The others have no links and strength 3, so index 20 is
  // the first Rest pick.
  EXPECT_EQ(thirty[20].tier, CramTier::Rest);
}

TEST(CramSelect, PremisesComeOnlyFromEntailsChainsAndAmongCandidates) {
  auto concl = node("concl");
  concl.exam_highlighted = true;
  auto inside = node("z-inside");  // a Rest candidate ranked last
  const std::vector<CramCandidate> candidates = {node("a-rest"), inside, concl};
  // "outside" is no candidate (outside the exam's scope, say).
  const std::vector<EntailsChain> chains = {{{"outside", "z-inside"}, "concl"}};
  // The unknown premise is skipped without ending the chain, and "z-inside" overtakes "a-rest"
  // although its name sorts later.
  EXPECT_EQ(select(candidates, chains, 15), (std::vector<CramPick>{{"concl", CramTier::ExamMarked},
                                                                   {"z-inside", CramTier::Premise},
                                                                   {"a-rest", CramTier::Rest}}));
  // Without the chain, the Rest candidates come in rank order only.
  EXPECT_EQ(ids(select(candidates, {}, 15)), (std::vector<std::string>{"concl", "a-rest", "z-inside"}));
}

TEST(CramSelect, TiesGoByLowerCasedNameThenId) {
  auto lower_a = node("id2");
  lower_a.name = "apple";
  auto upper_b = node("id1");
  upper_b.name = "Banana";
  auto same1 = node("id4");
  same1.name = "\u00c9cole";
  auto same0 = node("id3");
  same0.name = "\u00e9cole";
  // Both spellings of the accented name fold to one key, so id3 precedes id4. Folding also puts
  // "apple" before "Banana", which plain byte order would reverse.
  EXPECT_EQ(ids(select({same1, upper_b, same0, lower_a}, {}, 15)),
            (std::vector<std::string>{"id2", "id1", "id3", "id4"}));
  // Strength then links come before the name.
  auto linked = node("zz");
  linked.link_count = 1;
  auto weak = node("zzz");
  weak.strength = 0;
  // Strength 0 lifts "zzz" into Trouble, ahead of two Rest nodes. Between those, one link beats
  // none, although "apple" sorts before "zz".
  EXPECT_EQ(ids(select({lower_a, linked, weak}, {}, 15)), (std::vector<std::string>{"zzz", "zz", "id2"}));
}

}  // namespace
}  // namespace veltrani::store::cram
