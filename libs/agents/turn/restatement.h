// Filters that clean the tutor model's finished reply before the turn
// records it. Each removes whole text parts and never edits inside one;
// thinking, image and tool parts are never touched. They remove:
//   - prose that restates text already handed to the learner (for example
//     through "send_to_user");
//   - prose that speaks of the learner in the third person;
//   - all prose of a reply without tool calls once the turn has concluded
//     and delivered its closing words (the caller decides when).
// Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/message.h"

namespace veltrani::agents::turn::restate {

// A pair of adjacent words.
using Bigram = std::pair<std::string_view, std::string_view>;

struct BigramHash {
  std::size_t operator()(const Bigram& b) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(b.first);
    return h ^ (std::hash<std::string_view>{}(b.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// How often each pair of adjacent words occurs; n words hold n - 1 pairs.
using Bigrams = std::unordered_map<Bigram, std::size_t, BigramHash>;

// Whether `prose` says again what `reference` says: equal word lists at any
// length; otherwise both need six words or more, a Dice coefficient of
// their bigrams of at least 0.6, and every paragraph of the prose ("\n\n"
// apart) with six words or more must have at least a quarter of its
// bigrams in the reference. Not symmetric.
bool is_restatement(std::string_view prose, std::string_view reference);

// The words "the" and then "learner", "learners", "student" or "user".
bool narrates_learner(std::string_view text);

// The keys view into `words`, which must outlive the map.
Bigrams bigrams(std::span<const std::string> words);

// The size of the multiset intersection of two bigram counts.
std::size_t shared(const Bigrams& a, const Bigrams& b);

// The untrimmed "message" of a "send_to_user" call when it is a string that
// is not blank; nothing for any other part.
std::optional<std::string> delivered_message(const engine::ContentPart& part);

// Removes the text parts that restate a delivered text or a message the
// reply itself hands over through "send_to_user"; with two or more such
// references, all of them joined by "\n\n" count as one more. Returns how
// many parts went.
std::size_t drop_restated_prose(engine::message::AssistantMessage& reply, std::span<const std::string> delivered);

// Removes the text parts for which `narrates_learner` holds; returns how
// many went.
std::size_t drop_learner_narration(engine::message::AssistantMessage& reply);

// In a reply without tool calls removes every text part; returns how many
// went (0 when the reply calls a tool).
std::size_t drop_post_closing_prose(engine::message::AssistantMessage& reply);

}  // namespace veltrani::agents::turn::restate
