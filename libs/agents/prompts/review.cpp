/*
 * Builds the prompt text of a spaced review session from a list of due items and how far each has
 * got. review_fragment joins a header, the numbered items, the run rules, the argue-it rules when
 * needed and a progress line, in that order. It walks items and progress as parallel lists, so the
 * entry at one index describes the item at the same index. ReviewFraming::of answers the question
 * behind the own_purposes flag, but review_fragment takes that flag as given and does not check
 * it. No state is kept between calls.
 */
#include "agents/prompts/review.h"

namespace veltrani::agents::prompts {
namespace {

// This header promises that nothing is being prepared for, which would be false with an exam in
// view; ReviewFraming::of therefore returns false whenever there is one.
constexpr std::string_view kHeaderOwnPurposes =
    "# Review session\n\nThis session is a spaced review of ideas the learner picked up while learning for their own "
    "purposes. Nothing is being prepared for — the point is simply to keep these ideas within easy reach. The items "
    "below are due today and come in a fixed order. Where these rules and the practice doctrine disagree, these rules "
    "win for this session.";

// Makes no claim about why the ideas were learned, so it also fits a list that mixes course items
// with others. The precedence sentence is needed because the practice doctrine keeps a problem
// open until it is solved, while the review concludes it on the first answer.
constexpr std::string_view kHeaderDue =
    "# Review session\n\nThis session is a spaced review. The learner is revisiting ideas from their knowledge map "
    "that are due today; the items below were picked for them and come in a fixed order. Where these rules and the "
    "practice doctrine disagree, these rules win for this session.";

// The closing count uses first-pass results only: with five items and two missed at first, the
// line reads "3 solid, 2 to revisit tomorrow." even if both retries go well. The grade word miss
// is also the one progress_line compares against, so the spelling must stay the same in both
// places.
constexpr std::string_view kRunRules = R"~(How to run it:

- One problem per item, in the listed order, each tagged with exactly that item's id as its only `target`. Pose the first item as soon as the session opens, with one short line of orientation at most.
- Grade the learner's first answer and conclude the problem straight away with `grade`: `good` when it is correct and complete, `partial` when the idea is right but has a gap or a slip, `miss` when it is wrong, empty or "not sure". There is no hint ladder in review: a request for help or a "not sure" is a miss. Grade what they wrote and never round up — the grade decides when the idea comes back.
- After a miss, once the problem is concluded, repair briefly: name the step that broke and rebuild just that step from what they hold, in a few plain sentences, then stop — no re-teaching of the whole idea, and no new question in prose.
- The next item waits for their go-ahead, as every problem does.
- When every item has been asked once, retry each missed item once, in a fresh situation unlike the first, tagged and graded the same way. A retry gets no repair; a second miss gets one line naming the correct idea.
- When the retries are done (or nothing was missed), end with exactly one line of the form "N solid, M to revisit tomorrow." — M counts the items missed on the first pass, N the rest. Pose nothing after it.)~";

// Relies on kRunRules standing before it: the repair, the go-ahead and the single retry are only
// referred to here, not explained again.
constexpr std::string_view kArgueItRules =
    "\"Argue it\" items are not problems. Pose each as one `open_response` with `kind: \"short\"`, the item's id as "
    "its `nodeId`, the default rubric, and a question that asks the learner to take and defend a position on the "
    "idea — never to recite it. Grade the first answer in the next turn with `grade_response`, whose `overall` is the "
    "item's review grade exactly as `grade` is for a problem (\"not sure\" or an empty answer is a miss). There is no "
    "`conclude` for an open response. The brief repair after a miss, the go-ahead before the next item and the one "
    "retry apply unchanged; the retry is a fresh open response on a different question about the same idea.";

// A topic wins over the linked names: with topic "cell energy" and links x and y, only the topic
// is mentioned. Without a topic the same links give "the chain that links it with x, y".
std::string chain_phrase(const ChainContext& chain) {
  if (chain.topic) return "the chain on \"" + *chain.topic + "\"";
  if (chain.linked.empty()) return "a reasoning chain";
  std::string out = "the chain that links it with ";
  for (std::size_t i = 0; i < chain.linked.size(); ++i) {
    if (i > 0) out += ", ";
    out += chain.linked[i];
  }
  return out;
}

}  // namespace

ReviewItem ReviewItem::missing(std::string id) {
  ReviewItem item;
  item.id = std::move(id);
  // With this flag off, item_line returns before it reads the name and statement, which stay empty
  // here.
  item.in_map = false;
  return item;
}

bool ReviewFraming::of(const std::vector<ReviewItem>& items, bool has_exam) {
  if (has_exam) return false;
  // Keeps an empty list, or one holding only missing items, from counting as outside a course
  // merely because no item contradicted it.
  bool any = false;
  for (const ReviewItem& item : items) {
    if (!item.in_map) continue;
    if (!item.outside_course) return false;
    any = true;
  }
  return any;
}

std::string item_line(std::size_t index, const ReviewItem& item) {
  std::string out = std::to_string(index + 1) + ". [" + item.id + "]";
  if (!item.in_map) return out + " — no longer in their map; skip it.";
  out += " " + item.name + ": " + item.statement + " — ";
  // Tested before the chain, so an argued item that belongs to a chain gets the position prompt
  // and no mention of the chain.
  if (item.argue_it) return out + "argue it: ask for a short written position on it (`open_response`).";
  if (!item.chain) return out + "a lone idea: ask them to recall it in their own words.";
  return out + "part of " + chain_phrase(*item.chain) + ": ask why it holds or where it applies, set in that theme.";
}

// Any count of two or more passes takes the default branch, whose wording assumes a first-pass
// miss because the run rules retry nothing else.
std::optional<std::string> progress_line(const ReviewItem& item, const ItemProgress& progress) {
  const std::string id = "[" + item.id + "]";
  switch (progress.passes) {
    case 0:
      return std::nullopt;
    case 1:
      return progress.grade == "miss" ? id + " missed, retry owed" : id + " " + progress.grade;
    default:
      return id + " missed, retried: " + progress.grade;
  }
}

std::string review_fragment(const std::vector<ReviewItem>& items, std::vector<ItemProgress> progress,
                            bool own_purposes) {
  // Only ever grows the list: surplus entries stay but are not read, since the loops stop at the
  // number of items. The added entries have zero passes and so yield no progress text.
  if (progress.size() < items.size()) progress.resize(items.size());
  std::string out(own_purposes ? kHeaderOwnPurposes : kHeaderDue);
  out += "\n\nThe items, in order (the bracketed id is the problem's only `target`):\n\n";
  bool argued = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += item_line(i, items[i]);
    // A missing item does not count even when flagged, because its line already tells the agent to
    // skip it.
    argued = argued || (items[i].in_map && items[i].argue_it);
  }
  out += "\n\n";
  out += kRunRules;
  if (argued) {
    out += "\n\n";
    out += kArgueItRules;
  }
  std::string lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto line = progress_line(items[i], progress[i])) {
      // The separator depends on the text so far, not on the index, since items without a result
      // are skipped: results for the first and third of three items are joined by one "; ".
      if (!lines.empty()) lines += "; ";
      lines += *line;
    }
  }
  if (!lines.empty()) out += "\n\nProgress so far: " + lines + ".";
  return out;
}

}  // namespace veltrani::agents::prompts
