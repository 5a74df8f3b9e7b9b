// Choosing the facts of a cram sheet: candidates ranked in tiers (marked
// for the exam, trouble, core ideas, the rest) and picked up to a budget,
// with the premises of the chosen conclusions pulled in right after the
// first picks. Pure; the caller builds the candidates from the live map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrani::store {

struct CramCandidate {
  std::string id;
  std::string name;  // only the sort's tie-break reads it
  std::uint64_t link_count = 0;  // chains naming the node, each once
  bool exam_highlighted = false;
  bool confusing_highlighted = false;
  bool shaky = false;
  bool key_highlighted = false;
  bool chain_conclusion = false;  // concludes an entails chain
  std::uint8_t strength = 2;      // 2 when review does not track the node
  friend bool operator==(const CramCandidate&, const CramCandidate&) = default;
};

struct EntailsChain {
  std::vector<std::string> premises;
  std::string conclusion;
  friend bool operator==(const EntailsChain&, const EntailsChain&) = default;
};

enum class CramTier : std::uint8_t { ExamMarked = 1, Trouble = 2, Core = 3, Premise = 4, Rest = 5 };

struct CramPick {
  std::string id;
  CramTier tier = CramTier::Rest;
  friend bool operator==(const CramPick&, const CramPick&) = default;
};

namespace cram {

// 15 for a five-minute sheet (minutes below 6), else 30.
std::size_t pick_budget(std::uint8_t minutes);

// The candidate's own tier (never Premise).
CramTier tier_of(const CramCandidate& candidate);

// At most `budget` picks, no id twice: the ExamMarked, Trouble and Core
// candidates in rank order; then the premises (any tier) of the entails
// chains concluding in those picks, as Premise; then whatever is left in
// rank order. Rank: tier, strength ascending, links descending, lower-cased
// name, id.
std::vector<CramPick> select(const std::vector<CramCandidate>& candidates, const std::vector<EntailsChain>& chains,
                             std::size_t budget);

}  // namespace cram
}  // namespace veltrani::store
