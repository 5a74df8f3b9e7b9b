// What a source already contributed to the map, shown to its extractor so
// that later batches build on earlier ones instead of restating them.
#include <algorithm>

#include "agents/extraction/pipeline.h"

namespace veltrani::agents::extraction {

namespace {

// One matching point is enough, so a node or chain merged from several sources shows up in the
// digest of each of them.
bool from_source(const std::vector<store::ProvenancePoint>& points, std::string_view source) {
  return std::any_of(points.begin(), points.end(), [&](const auto& p) { return p.chat_id == source; });
}

std::string_view arrow(store::Relation relation) {
  switch (relation) {
    case store::Relation::Entails: return "->";
    case store::Relation::Supports: return "-[supports]->";
    case store::Relation::Contradicts: return "-[contradicts]->";
    case store::Relation::RespondsTo: return "-[respondsTo]->";
  }
  return "->";
}

}  // namespace

std::expected<ExtractionPipeline::Digest, std::string> ExtractionPipeline::source_digest(std::string_view source) const {
  auto nodes = graph_->read_nodes_merged();
  if (!nodes) return std::unexpected(nodes.error().message());
  auto chains = graph_->read_chains_merged();
  if (!chains) return std::unexpected(chains.error().message());

  // Both reads have succeeded by this point, so a failed read yields an error and never a partial
  // digest.
  Digest digest;
  std::string text = "The graph so far for this source (build on it; reference these ids verbatim; do not restate them):\n";
  for (const auto& node : *nodes) {
    if (!from_source(node.provenance, source)) continue;
    digest.known_ids.insert(node.id);
    text += "\n" + node.id + " \u2014 " + node.name + ": " + node.statement;
  }
  // Without a node from this source the heading built above is dropped and chains are not looked
  // at, which leaves `digest.text` as it was constructed.
  if (digest.known_ids.empty()) return digest;

  bool heading = false;
  for (const auto& chain : *chains) {
    // The chain's own provenance decides here, not that of the nodes it joins.
    if (!from_source(chain.provenance, source)) continue;
    if (!heading) {
      text += "\n\nChains already asserted by this source:";
      heading = true;
    }
    text += "\n";
    // Premises a and b that support c come out as "a + b -[supports]-> c"; a single premise gets
    // no plus sign.
    for (std::size_t i = 0; i < chain.premises.size(); ++i) {
      if (i > 0) text += " + ";
      text += chain.premises[i];
    }
    text += " ";
    text += arrow(chain.relation);
    text += " " + chain.conclusion;
  }
  digest.text = std::move(text);
  return digest;
}

}  // namespace veltrani::agents::extraction
