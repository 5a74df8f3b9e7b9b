/*
 * Turns a posted input into the messages to append and a decision on whether a turn starts,
 * without changing the record it is given. prepare_input checks the intent, quote and attachments
 * first, then puts any synthesized conclude messages ahead of what the input type itself adds.
 * Answers and practice thinking have their own helpers, which check the target against the record
 * before building a message. Because the record stays untouched, the same call serves for a trial
 * check and for the final one under the store's lock. Callers apply the result themselves,
 * including marking attachments as sent.
 */
#include "api/routes/chat_input.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "agents/steer.h"
#include "api/turns/admission.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "store/session/open_response.h"
#include "store/session/scans.h"

namespace veltrani::api::chat {

namespace {

// Applied separately to the quoted text and to its context, and counted in characters, not bytes.
constexpr std::size_t kQuoteChars = 4000;

// The short form gives only a message; the other adds a code that a client can test for.
ApiError bad(std::string_view message) { return ApiError::message(400, message); }
ApiError bad(std::string_view code, std::string_view message) { return ApiError::coded(400, code, message); }

// The member, or null when absent (or when `object` is no object).
const core::Json* find(const core::Json& object, std::string_view key) {
  // The guard lets callers pass any JSON value, such as a quote that is a plain number, and get
  // "absent" back.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Optional fields treat an explicit null as not given, so {"quote": null} is the same as leaving
// the quote out.
bool absent_or_null(const core::Json* value) { return value == nullptr || value->is_null(); }

// The member's text, when it is a string.
std::optional<std::string_view> text_of(const core::Json& object, std::string_view key) {
  const core::Json* value = find(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // A view into the JSON value, so the object must outlive it.
  return std::string_view(value->get_ref<const std::string&>());
}

// Returns its own copy, so the result does not depend on the JSON it came from.
std::string trimmed(std::string_view text) { return std::string(core::utf8::trim(text)); }

// The first `count` characters (scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "éa" (C3 A9 61)
    // with count 1, the lead byte makes seen 1, A9 is skipped, and 61 triggers the cut at byte 2,
    // which leaves a whole "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Gives no quote when none was sent, a quote when it is valid, and a refusal otherwise. The intent
// "explain" makes the quote mandatory.
std::expected<std::optional<store::UserQuote>, ApiError> read_quote(const store::SessionRecord& record,
                                                                  const core::Json& body, std::string_view type,
                                                                  bool explain) {
  const core::Json* quote = find(body, "quote");
  if (absent_or_null(quote)) {
    if (explain) return std::unexpected(bad("bad_quote", "intent \"explain\" needs a quote"));
    return std::nullopt;
  }
  if (type != "text") return std::unexpected(bad("bad_quote", "a quote rides only a text input"));
  auto message_id = text_of(*quote, "messageId");
  std::string id = message_id ? trimmed(*message_id) : std::string();
  // The id must name a message already in this record, so a quote cannot refer to another
  // session's message.
  if (id.empty() || !record.has_message_id(id)) {
    return std::unexpected(bad("unknown_message", "quote.messageId does not name a message in this session"));
  }
  auto text = text_of(*quote, "text");
  std::string quoted = text ? trimmed(*text) : std::string();
  if (quoted.empty()) return std::unexpected(bad("bad_quote", "quote.text must be non-empty"));
  auto context = text_of(*quote, "context");
  // Overlong text is cut, not refused. The context is optional and becomes empty when missing or
  // not a string.
  return store::UserQuote{std::move(id), first_chars(quoted, kQuoteChars),
                          first_chars(context ? trimmed(*context) : std::string(), kQuoteChars)};
}

// Does the record, with `appended` after its transcript, pass `scan`?
template <class Scan>
auto scan_with(const store::SessionRecord& record, const std::vector<store::StoredMessage>& appended, Scan scan) {
  // The usual case has nothing to append and scans the record directly, without paying for a copy
  // of the session.
  if (appended.empty()) return scan(record);
  // The scan runs on a copy because the caller's record must stay unchanged until the input is
  // accepted.
  store::SessionRecord copy = record;
  copy.messages.insert(copy.messages.end(), appended.begin(), appended.end());
  return scan(copy);
}

// Builds the learner's message from parts that are already checked; it refuses nothing itself.
store::StoredMessage user_message(std::string text, const std::vector<AttachmentPick>& attachments,
                                  const std::optional<store::UserQuote>& quote, bool explain, const std::string& now) {
  store::UserMessage m;
  m.id = mint();
  m.content = std::move(text);
  m.timestamp = now;
  // The extra members are written only when they apply, so a plain text message carries none of
  // them.
  if (!attachments.empty()) {
    core::Json ids = core::Json::array();
    for (const auto& a : attachments) ids.push_back(a.id);
    m.extra["attachmentIds"] = std::move(ids);
  }
  if (quote) {
    core::Json q = core::Json::object();
    q["messageId"] = quote->message_id;
    q["text"] = quote->text;
    q["context"] = quote->context;
    m.extra["quote"] = std::move(q);
  }
  if (explain) m.extra["intent"] = "explain";
  return m;
}

// Appends the tool result for an open question and decides whether the model may continue. Refuses
// an answer whose call is not dangling, which also stops a second answer to the same call.
std::expected<void, ApiError> add_answer(const store::SessionRecord& record, const core::Json& input,
                                         Prepared& prepared, const std::string& now) {
  auto call_id = text_of(input, "toolCallId");
  if (!call_id) return std::unexpected(bad("answer.toolCallId is required"));
  const core::Json* answer = find(input, "answer");
  if (answer == nullptr) return std::unexpected(bad("answer.answer is required"));
  auto call = dangling_question_call(record, *call_id);
  if (!call) return std::unexpected(bad("the answer must target a dangling question call"));
  // Only open responses have a length limit to check; other question tools accept the answer as it
  // is.
  if (call->second == "open_response") {
    if (auto valid = validate_open_answer(record.messages, call->first, *answer); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  store::ToolResultMessage result;
  result.id = mint();
  result.tool_call_id = call->first;
  result.tool_name = call->second;
  // The answer is kept twice: as plain text in the content, and as the posted JSON in details.
  result.content.push_back(store::Block::text(answer_text(*answer)));
  result.details = *answer;
  result.is_error = false;
  result.timestamp = now;
  prepared.messages.emplace_back(std::move(result));
  // The turn waits until no question is left. With two open questions, the first answer still
  // finds one pending and gives false, and the second finds none and gives true. The scan must
  // include the new result, or the question just answered would still count.
  prepared.starts_turn = !scan_with(record, prepared.messages, [](const store::SessionRecord& r) {
                           return store::scans::pending_question(r).has_value();
                         });
  return {};
}

// Appends a marker with the learner's reasoning on the active practice problem. It leaves
// starts_turn alone.
std::expected<void, ApiError> add_thinking(const store::SessionRecord& record, const core::Json& input,
                                           Prepared& prepared, const std::string& now) {
  if (!record.is_practice()) return std::unexpected(bad("thinking is a practice-session input"));
  auto target = text_of(input, "problemCallId");
  // Looks at the record alone, without the synthesized messages, so the problem must be active in
  // the transcript as stored.
  auto active = store::scans::active_practice_problem(record);
  if (!active || active->call_id != target.value_or("")) {
    return std::unexpected(bad("thinking must target the ACTIVE problem"));
  }
  auto text = text_of(input, "text");
  std::string thinking = text ? trimmed(*text) : std::string();
  if (thinking.empty()) return std::unexpected(bad("thinking text must be non-empty"));
  // Confidence is optional: an absent value passes as an empty optional, and only a value that is
  // not a number is refused.
  auto confidence = practice_confidence(find(input, "confidence"));
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  prepared.messages.emplace_back(agents::steer::practice_thinking_marker(mint(), thinking, *confidence, now));
  return {};
}

// The last assistant reply, skipping other roles and raw entries.
const store::session::AssistantMessage* last_reply(const store::SessionRecord& record) {
  // Walks from the newest entry back, so a user message or marker after the reply does not hide
  // it.
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it) {
    if (const auto* reply = it->assistant()) return reply;
  }
  return nullptr;
}

}  // namespace

// Gives an id even when the generator fails, by falling back to the clock in milliseconds, so
// callers need no error path.
std::string mint() {
  auto id = core::ids::mint_id("msg");
  if (id) return std::move(*id);
  return "msg_" + std::to_string(core::timefmt::now_unix_millis());
}

// Takes a const record and returns everything to be stored. Only "answer" assigns starts_turn; the
// other types leave its default.
std::expected<Prepared, ApiError> prepare_input(const store::SessionRecord& record, const core::Json& body,
                                                const core::Json& input) {
  auto type_text = text_of(input, "type");
  if (!type_text) return std::unexpected(bad("input.type is required"));
  // Views into input, which therefore has to stay alive for the whole call.
  std::string_view type = *type_text;

  bool explain = false;
  // A missing or null intent is fine, but any other value than "explain" is refused, not ignored.
  if (const core::Json* intent = find(body, "intent"); !absent_or_null(intent)) {
    if (!intent->is_string() || intent->get_ref<const std::string&>() != "explain") {
      return std::unexpected(bad("bad_intent", "intent must be \"explain\" when given"));
    }
    explain = true;
  }
  auto quote = read_quote(record, body, type, explain);
  if (!quote) return std::unexpected(std::move(quote.error()));
  // Parsed before the type is handled, so attachments on an input that is not text are refused
  // whatever the type.
  auto attachments = parse_attachments(record, body, type);
  if (!attachments) return std::unexpected(std::move(attachments.error()));

  // Taken once so that the messages built below for this input share one timestamp.
  const std::string now = core::timefmt::now_iso();
  Prepared prepared;
  auto synthesized = synthesized_conclude_for_next_input(record);
  if (!synthesized) return std::unexpected(mint_failed(synthesized.error()));
  // These go in first, so that in the transcript they come before the message the learner is
  // sending now.
  prepared.messages = std::move(*synthesized);

  if (type == "text") {
    auto text = text_of(input, "text");
    std::string content = text ? trimmed(*text) : std::string();
    // Empty text is accepted when at least one attachment comes with it.
    if (content.empty() && attachments->empty()) return std::unexpected(bad("text must be non-empty after trim"));
    prepared.messages.push_back(user_message(std::move(content), *attachments, *quote, explain, now));
  } else if (type == "next") {
    if (!record.is_practice()) return std::unexpected(bad("next is a practice-session input"));
    // The scan includes the synthesized messages, since they will be stored ahead of this marker.
    // A problem that they settle therefore no longer blocks "next".
    bool active = scan_with(record, prepared.messages, [](const store::SessionRecord& r) {
      return store::scans::active_practice_problem(r).has_value();
    });
    if (active) return std::unexpected(bad("next is only valid with no active problem"));
    prepared.messages.emplace_back(agents::steer::next_problem_marker(mint(), now));
  } else if (type == "retry") {
    const auto* reply = last_reply(record);
    // Only the last assistant reply counts; an earlier failure followed by a good reply cannot be
    // retried.
    if (reply == nullptr || !reply->generation_failed()) {
      return std::unexpected(bad("nothing to retry: the last model response did not fail"));
    }
    // A retry adds no message of its own, and neither does "continue" below. The synthesized
    // messages, if there are any, are still returned.
    prepared.retry = true;
  } else if (type == "continue") {
  } else if (type == "answer") {
    if (auto added = add_answer(record, input, prepared, now); !added) return std::unexpected(std::move(added.error()));
  } else if (type == "thinking") {
    if (auto added = add_thinking(record, input, prepared, now); !added) {
      return std::unexpected(std::move(added.error()));
    }
  } else {
    // The type is quoted for the message because it is free text from the client.
    return std::unexpected(bad("unknown input type " + core::utf8::debug_quoted(type)));
  }
  return prepared;
}

// Reads the picks without marking anything as sent, so it can be run repeatedly on the same
// record. One bad entry refuses the whole list.
std::expected<std::vector<AttachmentPick>, ApiError> parse_attachments(const store::SessionRecord& record,
                                                                       const core::Json& body,
                                                                       std::string_view input_type) {
  std::vector<AttachmentPick> picks;
  const core::Json* list = find(body, "attachments");
  if (absent_or_null(list)) return picks;
  if (!list->is_array()) {
    return std::unexpected(bad("unknown_attachment", "attachments must be a list of {id, importToNotes}"));
  }
  // An empty list is allowed with every input type, so this test has to come before the type
  // check.
  if (list->empty()) return picks;
  if (input_type != "text") return std::unexpected(bad("unknown_attachment", "attachments ride only a text input"));
  // Remembers the ids seen in this request, so naming the same attachment twice is refused.
  std::set<std::string, std::less<>> listed;
  for (const auto& element : *list) {
    auto id_text = text_of(element, "id");
    std::string id(id_text.value_or(""));
    bool unsent = std::any_of(record.attachments.begin(), record.attachments.end(),
                              [&](const store::Attachment& a) { return a.id == id && !a.sent; });
    // The insert happens only for an unsent attachment of this session and fails on a repeat. For
    // the list a, a the first entry passes and the second is refused.
    if (!unsent || !listed.insert(id).second) {
      return std::unexpected(
          bad("unknown_attachment", core::utf8::debug_quoted(id) + " is not an unsent attachment of this session"));
    }
    const core::Json* flag = find(element, "importToNotes");
    // A flag that is missing or not a boolean means no import. The id is moved here, after its
    // last use in the checks above.
    picks.push_back({std::move(id), flag != nullptr && flag->is_boolean() && flag->get<bool>()});
  }
  return picks;
}

// Tries the plainest form first: a string answer, then "content", then "text". Anything else, such
// as {"dismissed": true}, is written out as formatted JSON.
std::string answer_text(const core::Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  if (auto content = text_of(answer, "content")) return std::string(*content);
  if (auto text = text_of(answer, "text")) return std::string(*text);
  auto pretty = core::dump_pretty(answer);
  return pretty ? std::move(*pretty) : std::string();
}

std::expected<std::optional<std::uint8_t>, ApiError> practice_confidence(const core::Json* value) {
  if (absent_or_null(value)) return std::nullopt;
  if (!value->is_number()) return std::unexpected(bad("thinking.confidence must be a number 0\u2013100"));
  double rounded = std::round(value->get<double>());
  // Clamped before the cast, because converting an out-of-range double to an 8-bit integer is
  // undefined. So 87.5 rounds to 88, 140 becomes 100 and -3 becomes 0.
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 100.0));
}

// Finds the call that asked the question to learn which kind of answer it wanted, then holds the
// word count against that kind's cap.
std::expected<void, ApiError> validate_open_answer(const std::vector<store::StoredMessage>& messages,
                                                   std::string_view call_id, const core::Json& answer) {
  // A dismissal carries no answer to measure, so it passes before any length check.
  if (const core::Json* dismissed = find(answer, "dismissed"); dismissed && dismissed->is_boolean() &&
                                                                dismissed->get<bool>()) {
    return {};
  }
  // The default when the call names no kind or one that does not parse, so the smaller cap
  // applies.
  auto kind = store::ResponseKind{store::ResponseKind::Short};
  bool found = false;
  for (const auto& message : messages) {
    const auto* reply = message.assistant();
    if (reply == nullptr) continue;
    for (const auto& block : reply->content) {
      const auto* call = block.as_tool_call();
      if (call == nullptr || call->id != call_id) continue;
      if (auto named = text_of(call->arguments, "kind")) {
        kind = store::ResponseKind::parse(*named).value_or(kind);
      }
      // Set even when no kind was named: the call was found, and the outer loop can stop.
      found = true;
      break;
    }
    if (found) break;
  }
  const core::Json* text = find(answer, "text");
  std::size_t words = 0;
  // Missing or null text leaves the count at 0, which is within either cap.
  if (!absent_or_null(text)) {
    if (!text->is_string()) return std::unexpected(bad("bad_answer", "answer.text must be a string"));
    words = store::open_response::word_count(text->get_ref<const std::string&>());
  }
  bool essay = kind.value == store::ResponseKind::Essay;
  std::size_t cap = essay ? 2000 : 400;
  // The cap itself is allowed: a short answer of 400 words passes and one of 401 is refused.
  if (words > cap) {
    return std::unexpected(bad("too_long", "the answer is " + std::to_string(words) + " words; a " +
                                               (essay ? "essay" : "short") + " answer is capped at " +
                                               std::to_string(cap)));
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> dangling_question_call(const store::SessionRecord& record,
                                                                          std::string_view call_id) {
  auto found = store::scans::dangling_question_call(record, call_id);
  if (!found) return std::nullopt;
  // Builds owned strings for the id and tool name, so callers can keep the pair independently of
  // the scan's result.
  return std::pair<std::string, std::string>(found->first, found->second);
}

}  // namespace veltrani::api::chat
