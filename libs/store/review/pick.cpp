/*
 * Picks the most urgent candidates and then puts them in the order they are posed. Urgency decides
 * who gets in, and the cut to the limit comes before any ordering, so a dropped node no longer
 * holds others back. The rest wait in a pool sorted by level, from which one entry at a time is
 * taken once its prerequisites are out, preferring a change of discipline.
 */
#include "store/review/pick.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace veltrani::store::review {
namespace {

using Successors = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// The nodes reachable from `start`'s successors (start included only
// through a cycle).
std::unordered_set<std::string_view> reachable(const Successors& next, std::string_view start) {
  // The views point into the caller's arrows and candidates, which must stay unchanged while the
  // search runs.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> stack;
  auto push_successors = [&](std::string_view id) {
    auto it = next.find(id);
    if (it == next.end()) return;
    for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) stack.push_back(*s);
  };
  push_successors(start);
  while (!stack.empty()) {
    std::string_view id = stack.back();
    stack.pop_back();
    // A node is expanded once, which ends the walk on cyclic maps.
    if (!seen.insert(id).second) continue;
    push_successors(id);
  }
  return seen;
}

}  // namespace

std::vector<std::string> pick(std::vector<Candidate> candidates, const std::vector<ArrowIds>& arrows,
                              std::size_t limit) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.exam_marked != b.exam_marked) return a.exam_marked;
    if (a.overdue_ms != b.overdue_ms) return a.overdue_ms > b.overdue_ms;
    if (a.level != b.level) return a.level < b.level;
    // The id settles remaining ties, so the result does not depend on the input order when ids
    // differ.
    return a.id < b.id;
  });
  if (candidates.size() > limit) candidates.resize(limit);

  Successors next;
  for (const auto& [from, to] : arrows) next[from].push_back(to);

  // prerequisites[i]: the picked entries that entry i must wait for.
  const std::size_t n = candidates.size();
  std::vector<std::vector<std::size_t>> prerequisites(n);
  for (std::size_t p = 0; p < n; ++p) {
    const auto reached = reachable(next, candidates[p].id);
    for (std::size_t x = 0; x < n; ++x) {
      // A node that reaches itself through a cycle must not wait for itself.
      if (x != p && reached.contains(candidates[x].id)) prerequisites[x].push_back(p);
    }
  }

  std::vector<std::size_t> pool(n);
  for (std::size_t i = 0; i < n; ++i) pool[i] = i;
  // The sort is stable, so entries of one level keep their order of urgency.
  std::stable_sort(pool.begin(), pool.end(),
                   [&](std::size_t a, std::size_t b) { return candidates[a].level < candidates[b].level; });

  std::vector<bool> in_pool(n, true);
  std::vector<std::string> out;
  out.reserve(n);
  // Null until something is posed, which keeps "nothing yet" apart from an entry without a
  // discipline. It points into the candidates, so they must not be moved or resized from here on.
  const std::optional<std::string>* last_discipline = nullptr;
  while (!pool.empty()) {
    std::vector<std::size_t> ready;  // positions in the pool
    for (std::size_t at = 0; at < pool.size(); ++at) {
      const auto& waits = prerequisites[pool[at]];
      if (std::none_of(waits.begin(), waits.end(), [&](std::size_t p) { return in_pool[p]; })) ready.push_back(at);
    }
    if (ready.empty()) ready.push_back(0);  // a cycle: the pool's head goes first
    // The first ready entry is the fallback when all ready ones share the last discipline.
    std::size_t chosen = ready.front();
    if (last_discipline != nullptr) {
      for (std::size_t at : ready) {
        if (candidates[pool[at]].discipline != *last_discipline) {
          chosen = at;
          break;
        }
      }
    }
    const std::size_t entry = pool[chosen];
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(chosen));
    in_pool[entry] = false;
    last_discipline = &candidates[entry].discipline;
    out.push_back(candidates[entry].id);
  }
  return out;
}

}  // namespace veltrani::store::review
