// What a cram sheet is written from: the live map's nodes in scope as cram
// candidates (their marks, links and review strength) with the map's
// entailment chains, and, once the candidates are picked, the model's input
// (each pick as a fact with the reasons it was chosen, and the chains among
// the picks). Pure over data the caller loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "agents/cram.h"
#include "api/review/live.h"
#include "store/cram/select.h"
#include "store/review/doc.h"

namespace veltrani::api::cram {

struct Candidates {
  std::vector<store::CramCandidate> candidates;  // nodes in scope, map order
  std::vector<store::EntailsChain> chains;       // by chain id, byte order
};

// Every node without an exam; with one, the nodes its scope holds.
Candidates candidates(const review::Live& live, const store::ReviewDoc& doc, const store::Exam* exam);

// One fact per pick that is still a node and a candidate, in pick order;
// the chains whose every id was picked, in map order.
agents::cram::CramRequest request(const review::Live& live, const std::vector<store::CramCandidate>& candidates,
                                  const std::vector<store::CramPick>& picks, const store::Exam* exam,
                                  std::uint8_t minutes);

}  // namespace veltrani::api::cram
