/*
 * Joins the review rider's node ids with their stored results and hands both to the prompt
 * builder. The framing flag is computed once, so the fragment and the returned `own_purposes`
 * cannot disagree.
 */
#include "agents/review_parts.h"

#include "agents/agents.h"
#include "agents/prompts/review.h"

namespace veltrani::agents {

std::optional<ReviewParts> review_parts(const store::SessionRecord& record, const ReviewItems* items) {
  if (!record.review) return std::nullopt;
  const store::ReviewRider& rider = *record.review;
  std::vector<prompts::ReviewItem> list;
  if (items != nullptr) {
    list = items->items(rider.node_ids);
  } else {
    for (const std::string& id : rider.node_ids) {
      prompts::ReviewItem item;
      item.id = id;
      item.name = id;
      list.push_back(std::move(item));
    }
  }
  std::vector<prompts::ItemProgress> progress;
  progress.reserve(rider.node_ids.size());
  // One entry per node id, in rider order, even for an item with no result yet. A second result
  // counts only beside a first one; then passes is 2 and the retry's grade replaces the first.
  for (const std::string& id : rider.node_ids) {
    prompts::ItemProgress p;
    if (const store::ReviewResult* first = rider.result(id, 1)) {
      const store::ReviewResult* retry = rider.result(id, 2);
      p.passes = retry ? 2 : 1;
      p.grade = std::string(store::review_grade_name(retry ? retry->grade : first->grade));
    }
    progress.push_back(std::move(p));
  }
  const bool own = prompts::ReviewFraming::of(list, rider.exam_id.has_value());
  return ReviewParts{prompts::review_fragment(list, std::move(progress), own), own};
}

}  // namespace veltrani::agents
