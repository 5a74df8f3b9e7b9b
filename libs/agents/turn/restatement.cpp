/*
 * Decides whether prose repeats delivered text by comparing lower-cased word lists and counts of
 * adjacent word pairs, and removes the text parts that do. A text becomes a Profile, restates()
 * tries the cheap tests before the bigram ones, and the three drop functions share one removal
 * helper. Bigram keys view into the profile's words, so those strings have to stay in place while
 * the map is in use.
 */
#include "agents/turn/restatement.h"

#include <algorithm>
#include <vector>

#include "agents/text.h"
#include "core/utf8.h"

namespace veltrani::agents::turn::restate {
namespace {

// Six words hold five pairs, so the limit also keeps the divisors below above zero.
constexpr std::size_t kMinWords = 6;
constexpr double kMinDice = 0.6;
constexpr double kMinContainment = 0.25;

// A text's words, with their bigrams built the first time they are needed.
// The bigrams view into `words`: a profile is filled once and then only
// read (moving it keeps the strings where they are).
class Profile {
 public:
  explicit Profile(std::string_view text) : words_(lower_words(text)) {}

  const std::vector<std::string>& words() const { return words_; }
  const Bigrams& grams() {
    if (!grams_) grams_ = bigrams(words_);
    return *grams_;
  }

 private:
  std::vector<std::string> words_;
  std::optional<Bigrams> grams_;
};

// Each paragraph of six words or more keeps at least a quarter of its
// bigrams in the reference.
bool paragraphs_contained(std::string_view prose, Profile& ref) {
  std::size_t start = 0;
  for (;;) {
    // Text ending in "\n\n" yields an empty last paragraph, which has no words and is skipped.
    const std::size_t end = prose.find("\n\n", start);
    Profile paragraph(prose.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    const std::size_t n = paragraph.words().size();
    if (n >= kMinWords) {
      // Nine words hold 8 pairs; with 2 of them in the reference the share is 0.25, which still
      // passes.
      const double containment = static_cast<double>(shared(paragraph.grams(), ref.grams())) / static_cast<double>(n - 1);
      if (containment < kMinContainment) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

bool restates(std::string_view prose, Profile& p, Profile& r) {
  const auto& pw = p.words();
  const auto& rw = r.words();
  // Without this, two texts of punctuation alone would count as equal word lists.
  if (pw.empty() || rw.empty()) return false;
  if (pw == rw) return true;
  if (pw.size() < kMinWords || rw.size() < kMinWords) return false;
  // Two texts of six words with 3 shared pairs give 2 * 3 / (5 + 5) = 0.6, just enough.
  const double dice = 2.0 * static_cast<double>(shared(p.grams(), r.grams())) /
                      static_cast<double>((pw.size() - 1) + (rw.size() - 1));
  if (dice < kMinDice) return false;
  // Dice looks at the whole text, so a long repetition can hide one new paragraph; the check by
  // paragraph keeps such prose.
  return paragraphs_contained(prose, r);
}

template <class Pred>
std::size_t remove_text_parts(engine::message::AssistantMessage& reply, Pred drop) {
  const auto before = reply.content.size();
  std::erase_if(reply.content, [&](const engine::ContentPart& part) {
    const auto* text = std::get_if<engine::TextPart>(&part);
    return text && drop(text->text);
  });
  return before - reply.content.size();
}

}  // namespace

Bigrams bigrams(std::span<const std::string> words) {
  Bigrams out;
  // Also keeps the unsigned size() - 1 below from wrapping on an empty list.
  if (words.size() < 2) return out;
  out.reserve(words.size() - 1);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) ++out[Bigram{words[i], words[i + 1]}];
  return out;
}

std::size_t shared(const Bigrams& a, const Bigrams& b) {
  std::size_t total = 0;
  for (const auto& [pair, count] : a) {
    const auto it = b.find(pair);
    // Repeats count as often as both sides have them: "x y" twice here and once there adds 1.
    if (it != b.end()) total += std::min(count, it->second);
  }
  return total;
}

bool is_restatement(std::string_view prose, std::string_view reference) {
  Profile p(prose);
  Profile r(reference);
  return restates(prose, p, r);
}

bool narrates_learner(std::string_view text) {
  const auto w = lower_words(text);
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] != "the") continue;
    const auto& next = w[i + 1];
    if (next == "learner" || next == "learners" || next == "student" || next == "user") return true;
  }
  return false;
}

std::optional<std::string> delivered_message(const engine::ContentPart& part) {
  const auto* call = std::get_if<engine::ToolCall>(&part);
  if (!call || call->name != "send_to_user" || !call->arguments.is_object()) return std::nullopt;
  const auto it = call->arguments.find("message");
  if (it == call->arguments.end() || !it->is_string()) return std::nullopt;
  const auto& message = it->get_ref<const std::string&>();
  // Trimming serves the blank test alone; the message is returned with its spaces.
  if (core::utf8::trim(message).empty()) return std::nullopt;
  return message;
}

std::size_t drop_restated_prose(engine::message::AssistantMessage& reply, std::span<const std::string> delivered) {
  std::vector<std::string> refs(delivered.begin(), delivered.end());
  for (const auto& part : reply.content) {
    // The reply's own messages count too, so prose that says what the same reply sends is dropped
    // at once.
    if (auto message = delivered_message(part)) refs.push_back(std::move(*message));
  }
  if (refs.empty()) return 0;
  // Prose may repeat several deliveries in one part and match none alone. The joined text keeps
  // their order, earlier steps first.
  if (refs.size() >= 2) {
    std::string joined = refs.front();
    for (std::size_t i = 1; i < refs.size(); ++i) joined.append("\n\n").append(refs[i]);
    refs.push_back(std::move(joined));
  }
  // Kept across all text parts, so each reference's bigrams are built at most once.
  std::vector<Profile> profiles;
  profiles.reserve(refs.size());
  for (const auto& r : refs) profiles.emplace_back(r);
  return remove_text_parts(reply, [&](const std::string& text) {
    Profile prose(text);
    return std::any_of(profiles.begin(), profiles.end(), [&](Profile& ref) { return restates(text, prose, ref); });
  });
}

std::size_t drop_learner_narration(engine::message::AssistantMessage& reply) {
  return remove_text_parts(reply, [](const std::string& text) { return narrates_learner(text); });
}

std::size_t drop_post_closing_prose(engine::message::AssistantMessage& reply) {
  const bool calls_tool = std::any_of(reply.content.begin(), reply.content.end(), [](const engine::ContentPart& p) {
    return std::holds_alternative<engine::ToolCall>(p);
  });
  if (calls_tool) return 0;
  return remove_text_parts(reply, [](const std::string&) { return true; });
}

}  // namespace veltrani::agents::turn::restate
