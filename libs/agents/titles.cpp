/*
 * Names a session from its opening exchange. The record is reduced to the learner's first message
 * and the teacher's prose that follows it, both go to the model in one call, and the answer is
 * cleaned down to one plain line or rejected. A failed call is an error, whereas an unusable
 * answer still succeeds, with its title left empty so that the reply remains available to the
 * caller. Only the model call is asynchronous; the steps around it depend on nothing but their
 * arguments.
 */
#include "agents/titles.h"

#include <algorithm>
#include <array>

#include "agents/text.h"
#include "core/utf8.h"
#include "store/session/scans.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents::titles {
namespace {

namespace utf8 = core::utf8;

constexpr std::string_view kSystemPrompt =
    "You name learning sessions. You are given the learner's opening message and the teacher's first reply. Answer "
    "with only a short title for this session: at most six words, naming the subject actually being learned. Use "
    "sentence case, capitalising the first word and proper nouns only. No quotation marks, no markdown, no trailing "
    "punctuation, and no framing words such as \"Session\", \"Lesson\", \"Learning about\" or \"Questions on\". Good "
    "titles look like: Balancing redox reactions · Recursion and the call stack · Why the Roman Republic fell · "
    "Kant's categorical imperative · Supply and demand shocks · Conformity in social psychology · Sourdough starter "
    "fermentation · Reading a balance sheet.";

// Each entry ends with a space, so "Session: tides" matches but "Sessions" does not. No entry is
// the start of another, so their order does not affect the result.
constexpr std::array<std::string_view, 12> kFramingPrefixes = {
    "a session about ", "a session on ", "session about ", "session on ",     "session: ",        "lesson about ",
    "lesson on ",       "lesson: ",      "learning about ", "questions on ", "questions about ", "title: ",
};

// Written in lower case because the title is lower-cased before the comparison.
constexpr std::array<std::string_view, 10> kRefusalOpeners = {
    "i'm sorry", "i am sorry", "i can't", "i cannot", "as an ai", "here is", "here's", "sure,", "sure!", "certainly",
};

constexpr std::array<char32_t, 8> kQuotes = {U'"', U'\'', U'\u201C', U'\u201D', U'\u2018', U'\u2019', U'\u00AB',
                                             U'\u00BB'};
constexpr std::array<char32_t, 7> kTrailingPunctuation = {U'.', U'!', U'?', U':', U';', U',', U'\u2026'};

// The prompt asks for at most six words; up to ten are tolerated, and an eleventh rejects the
// title instead of cutting it.
constexpr std::size_t kMaxWords = 10;
// Counted in characters, not bytes. A title over this length is shortened, not rejected.
constexpr std::size_t kMaxTitleChars = 60;

template <std::size_t N>
bool in(const std::array<char32_t, N>& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

// The prose of one tool call of a reply, by the call's name.
std::optional<std::string_view> call_argument_name(std::string_view tool) {
  // The name returned is the argument that holds the prose. A tool without one gives nullopt, and
  // its calls add nothing to the title's context.
  if (tool == "open_response") return "prompt";
  if (tool == "send_to_user") return "message";
  if (store::names::is_question_tool(tool)) return "question";
  if (tool == "problem") return "statement";
  return std::nullopt;
}

// Text blocks and tool calls are taken in the order they stand in the reply, and blank ones are
// dropped. The pieces are views into `reply`, so the record has to outlive them.
void add_pieces(const store::session::AssistantMessage& reply, std::vector<std::string_view>& pieces) {
  for (const auto& block : reply.content) {
    if (const auto* text = block.as_text()) {
      const auto trimmed = utf8::trim(text->text);
      if (!trimmed.empty()) pieces.push_back(trimmed);
    } else if (const auto* call = block.as_tool_call()) {
      const auto key = call_argument_name(call->name);
      if (!key || !call->arguments.is_object()) continue;
      const auto it = call->arguments.find(*key);
      if (it == call->arguments.end() || !it->is_string()) continue;
      // Taken by reference: a copy of the string would be gone after this statement and leave the
      // view dangling.
      const auto trimmed = utf8::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) pieces.push_back(trimmed);
    }
  }
}

// Drops framing such as "Session: lesson on " from the front, repeatedly.
std::string_view strip_framing(std::string_view s) {
  // The scan restarts after every match because framing can be stacked: "Title: A session about
  // tides" loses "Title: ", then "A session about ", and leaves "tides". Each match shortens the
  // text, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    for (const auto prefix : kFramingPrefixes) {
      if (starts_with_ascii_ci(s, prefix)) {
        // Extra spaces have to go as well, or the next prefix would not stand at the very front.
        s = trim_start_if(s.substr(prefix.size()), utf8::is_white_space);
        again = true;
        break;
      }
    }
  }
  return s;
}

// Quotes and spaces can alternate, so both are stripped until the length no longer changes: the
// text " 'Tides' " inside double quotes loses the outer pair, then the spaces, then the single
// quotes.
std::string_view strip_quotes(std::string_view s) {
  const auto quote = [](char32_t c) { return in(kQuotes, c); };
  for (;;) {
    const auto before = s.size();
    s = trim_end_if(trim_start_if(s, quote), quote);
    s = utf8::trim(s);
    if (s.size() == before) return s;
  }
}

// At most `kMaxTitleChars` characters: whole leading words, else the first
// characters; then no trailing punctuation.
std::string shorten(const std::string& title) {
  std::string out;
  for (const auto word : tools::unicode::split_white_space(title)) {
    // Counts the joining space too: with 55 characters kept, a word of five would make 61, so it
    // is left out.
    const std::size_t length = utf8::scalar_count(out) + (out.empty() ? 0 : 1) + utf8::scalar_count(word);
    if (length > kMaxTitleChars) break;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  // Reached when the first word alone exceeds the limit; it is then cut between characters, never
  // inside one.
  if (out.empty()) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kMaxTitleChars && pos < title.size(); ++n) utf8::decode_next(title, pos);
    out = title.substr(0, pos);
  }
  // The cut can leave a word that was followed by more text, such as "tides,", so the end is
  // tidied again.
  return std::string(trim_end_if(out, [](char32_t c) { return in(kTrailingPunctuation, c); }));
}

}  // namespace

// Steps by decoded characters, so a two-byte letter counts once and the cut never splits it.
// Shorter text comes back whole.
std::string cap_chars(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kContextChars && pos < text.size(); ++n) utf8::decode_next(text, pos);
  return std::string(text.substr(0, pos));
}

std::optional<TitleContext> title_context(const store::SessionRecord& record) {
  const auto& messages = record.messages;
  const auto first = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.user(); });
  if (first == messages.end()) return std::nullopt;
  // Only the very first learner message is considered: if it is blank there is no context, even
  // when a later one has text.
  const auto opening = utf8::trim(first->user()->content);
  if (opening.empty()) return std::nullopt;

  std::vector<std::string_view> pieces;
  // Runs up to the next learner message, because a teacher's reply can be spread over several
  // assistant messages. Other entries in between are passed over.
  for (auto it = std::next(first); it != messages.end() && !it->user(); ++it) {
    const auto* reply = it->assistant();
    // A reply whose generation failed is skipped, so broken output does not shape the title.
    if (reply && !reply->generation_failed()) add_pieces(*reply, pieces);
  }
  if (pieces.empty()) return std::nullopt;
  std::string joined;
  for (const auto piece : pieces) {
    if (!joined.empty()) joined += "\n\n";
    joined.append(piece);
  }
  // The limit applies to the joined reply as a whole, and separately to the opening, so neither
  // can crowd out the other.
  return TitleContext{cap_chars(opening), cap_chars(joined)};
}

std::string_view system_prompt() { return kSystemPrompt; }

// The context and id are taken by value because a coroutine can outlive its caller's variables;
// its parameters are kept with it across the wait.
rt::Task<std::expected<TitleAnswer, CallFailure>> generate_title(std::shared_ptr<engine::Engine> engine,
                                                                 TitleContext context, std::string session_id) {
  std::vector<engine::Message> conversation{engine::Message::user_text(
      "Learner's opening message:\n" + context.opening + "\n\nTeacher's first reply:\n" + context.reply)};
  auto call = call_once(std::move(engine), std::string(kSystemPrompt), std::move(conversation), std::move(session_id));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Has to come before the return, which moves the reply away.
  auto title = sanitize_title(reply->text());
  co_return TitleAnswer{std::move(*reply), std::move(title)};
}

// The steps build on each other: markup goes first so that framing and quotes stand at the edges,
// and the tests for refusal and length then judge the bare title.
std::optional<std::string> sanitize_title(std::string_view answer) {
  const auto line = first_nonblank_line(answer);
  if (!line) return std::nullopt;

  // Markdown headings, emphasis, bullets and block quotes at the front.
  const auto lead = trim_start_if(utf8::trim(*line), [](char32_t c) {
    return utf8::is_white_space(c) || c == U'#' || c == U'*' || c == U'-' || c == U'>';
  });
  // Emphasis marks are removed everywhere, not just at the ends, so "snake_case" becomes
  // "snakecase".
  std::string plain;
  for (const char c : lead) {
    if (c != '*' && c != '_' && c != '`') plain.push_back(c);
  }
  // Single spaces are needed for the framing prefixes to match. The title below is a view into
  // this string, which has to live until the result is built.
  const std::string collapsed = tools::unicode::collapse_white_space(plain);

  auto title = strip_quotes(strip_framing(collapsed));
  title = trim_end_if(title, [](char32_t c) { return in(kTrailingPunctuation, c) || utf8::is_white_space(c); });
  if (title.empty()) return std::nullopt;

  // An answer such as "12 + 5" or "***" names no subject, so at least one letter is required.
  bool has_letter = false;
  for (std::size_t pos = 0; pos < title.size() && !has_letter;) {
    const auto c = utf8::decode_next(title, pos);
    has_letter = c && tools::unicode::is_alphabetic(*c);
  }
  if (!has_letter) return std::nullopt;

  const std::string lower = tools::unicode::to_lower(title);
  for (const auto opener : kRefusalOpeners) {
    // "Sure, here is a title" is rejected whole; no attempt is made to find the title further
    // along.
    if (lower.starts_with(opener)) return std::nullopt;
  }
  if (tools::unicode::split_white_space(title).size() > kMaxWords) return std::nullopt;

  // The title is known to be non-empty here. Only its first character is raised, so the case of
  // proper nouns further in is kept.
  const auto first = tools::unicode::first_char(title);
  std::string result = tools::unicode::to_upper(title.substr(0, first.bytes)) + std::string(title.substr(first.bytes));
  // Measured after the capital is in place, so the limit holds for the text that is returned.
  if (utf8::scalar_count(result) > kMaxTitleChars) result = shorten(result);
  return result;
}

}  // namespace veltrani::agents::titles
