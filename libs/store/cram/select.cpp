/*
 * Reduces a list of candidates to a bounded list of picks without repeats. Each candidate gets a
 * tier and a folded name, pointers to them are sorted, and three passes fill the picks: the first
 * three tiers, the premises behind those picks, then the rest. The passes share one list and one
 * set of taken ids, so an id keeps the tier it was first taken with.
 */
#include "store/cram/select.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "core/utf8.h"

namespace veltrani::store::cram {
namespace {

// Full Unicode lower-casing, independent of the host's locale.
std::string lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string lossy = core::utf8::lossy(text);
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(lossy.data(), static_cast<int32_t>(lossy.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

struct Ranked {
  const CramCandidate* candidate;
  CramTier tier;
  std::string key;  // the lower-cased name
};

bool first_pass_tier(CramTier tier) {
  return tier == CramTier::ExamMarked || tier == CramTier::Trouble || tier == CramTier::Core;
}

}  // namespace

std::size_t pick_budget(std::uint8_t minutes) { return minutes < 6 ? 15 : 30; }

CramTier tier_of(const CramCandidate& c) {
  // The order of the checks decides: an exam-marked node with strength 0 is ExamMarked, not
  // Trouble.
  if (c.exam_highlighted) return CramTier::ExamMarked;
  if (c.shaky || c.confusing_highlighted || c.strength < 2) return CramTier::Trouble;
  if (c.link_count < 2 && !c.chain_conclusion && !c.key_highlighted) return CramTier::Rest;
  return CramTier::Core;
}

std::vector<CramPick> select(const std::vector<CramCandidate>& candidates, const std::vector<EntailsChain>& chains,
                             std::size_t budget) {
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  std::unordered_set<std::string_view> known;
  for (const auto& c : candidates) {
    ranked.push_back({&c, tier_of(c), lower(c.name)});
    known.insert(c.id);
  }
  std::ranges::stable_sort(ranked, [](const Ranked& a, const Ranked& b) {
    const auto& x = *a.candidate;
    const auto& y = *b.candidate;
    // Links are compared with the sides swapped to sort them descending: with 2 links against 1, 1
    // < 2 holds and the node with 2 goes first.
    return std::forward_as_tuple(a.tier, x.strength, y.link_count, a.key, x.id) <
           std::forward_as_tuple(b.tier, y.strength, x.link_count, b.key, y.id);
  });

  std::vector<CramPick> picks;
  // Views of the candidates' and chains' ids, which outlive the call.
  std::unordered_set<std::string_view> picked;
  auto take = [&](const std::string& id, CramTier tier) {
    // A repeated id is dropped here and uses up none of the budget.
    if (picked.insert(id).second) picks.push_back({id, tier});
  };

  for (const auto& r : ranked) {
    if (picks.size() >= budget) break;
    if (first_pass_tier(r.tier)) take(r.candidate->id, r.tier);
  }

  // Premises of the first picks' conclusions; the pass ends at the budget,
  // even inside a chain.
  auto premises = [&] {
    // Fixed before the list grows, so premises added below are not expanded in turn: with A
    // entailing B and B entailing a picked C, C brings in B, but B does not bring in A.
    const std::size_t first = picks.size();
    if (first == 0 || chains.empty()) return;
    for (std::size_t i = 0; i < first; ++i) {
      // `picks` grows below: keep the id, not a reference into it.
      const std::string conclusion = picks[i].id;
      for (const auto& chain : chains) {
        if (chain.conclusion != conclusion) continue;
        for (const auto& premise : chain.premises) {
          if (picks.size() >= budget) return;
          if (known.contains(premise)) take(premise, CramTier::Premise);
        }
      }
    }
  };
  premises();

  // Starts again from the top of the ranking; ids already taken are skipped by the set.
  for (const auto& r : ranked) {
    if (picks.size() >= budget) break;
    take(r.candidate->id, r.tier);
  }
  return picks;
}

}  // namespace veltrani::store::cram
