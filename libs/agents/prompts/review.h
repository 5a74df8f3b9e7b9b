// The prompt fragment of a spaced review: the due items in their fixed
// order, how to run them, and how far the review has got.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::agents::prompts {

// The argument chain a reviewed proposition belongs to.
struct ChainContext {
  std::vector<std::string> linked;   // the other propositions' names
  std::optional<std::string> topic;  // the chain's topic
  friend bool operator==(const ChainContext&, const ChainContext&) = default;
};

// One due item of a review.
struct ReviewItem {
  std::string id;  // the proposition id, the only `target` of its problem
  std::string name;
  std::string statement;
  std::optional<ChainContext> chain;
  bool in_map = true;          // the knowledge map still holds it
  bool outside_course = false;  // learned while learning outside a course
  bool argue_it = false;       // reviewed by a short written position

  // An id the map no longer holds.
  static ReviewItem missing(std::string id);
  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};

// How far one item has got: 0 no result yet, 1 a first-pass result, 2 a
// retry result too; `grade` is the latest pass's ("good", "partial", "miss").
struct ItemProgress {
  std::uint32_t passes = 0;
  std::string grade;
};

struct ReviewFraming {
  // True for a review without an exam whose items still in the map (at
  // least one) were all learned outside a course.
  static bool of(const std::vector<ReviewItem>& items, bool has_exam);
};

// "{n}. [{id}] ..." for the item at `index` (counted from 0).
std::string item_line(std::size_t index, const ReviewItem& item);
// The item's progress in the review, none before its first result.
std::optional<std::string> progress_line(const ReviewItem& item, const ItemProgress& progress);

// "# Review session" with its items, run rules, argue-it rules (when any
// item still in the map is argued) and progress so far. `progress` is padded
// with empty entries to the number of items.
std::string review_fragment(const std::vector<ReviewItem>& items, std::vector<ItemProgress> progress,
                            bool own_purposes);

}  // namespace veltrani::agents::prompts
