/*
 * Turns a session record into the list of messages a model is given, in two steps: a pass that
 * writes views naming messages by position, and to_json, which renders one view against the same
 * record. Both the one-off functions and Projector go through project_range, so their results
 * agree. That pass needs the ids of answered calls beforehand, because a call without a result
 * gets a placeholder. Projector keeps those ids, the placeholders and the views between updates,
 * and starts over when an appended message would alter views already written.
 */
#include "store/session/projection.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "store/session/attachments.h"
#include "store/session/compaction.h"
#include "store/session/json_util.h"

namespace veltrani::store::projection {
namespace {

using core::Json;
using detail::put;

// Keys dropped when a learner message is rendered. The quote and the attachments are not lost by
// this, as learner_text has already worked them into the content.
constexpr std::array<std::string_view, 4> kUserKeys{"id", "quote", "intent", "attachmentIds"};
constexpr std::array<std::string_view, 2> kAssistantKeys{"id", "contextWindow"};
constexpr std::array<std::string_view, 2> kToolResultKeys{"id", "details"};
// Markers of these types reach the model as user text; others are left out. "compaction" is absent
// on purpose of the pass: a summary enters through Start::summary, so older compaction markers
// within the range stay silent.
constexpr std::array<std::string_view, 6> kSpokenMarkers{"graph-context",  "probe-handoff",  "practice-next",
                                                         "subagent-steer", "subagent-abort", "practice-thinking"};

View view(View::Kind kind, std::size_t index, std::size_t block = 0) {
  View v;
  v.kind = kind;
  v.index = index;
  v.block = block;
  return v;
}

bool is_spoken(const MarkerMessage& m) {
  return std::find(kSpokenMarkers.begin(), kSpokenMarkers.end(), m.custom_type) != kSpokenMarkers.end();
}

bool is_compaction(const StoredMessage& m) {
  const MarkerMessage* mk = m.marker();
  return mk != nullptr && mk->custom_type == "compaction";
}

// "> " before each line of the quoted passage.
std::string quoted_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The bound includes text.size() so that an empty quote still gives one "> " line. For
  // "a\r\nb\n" the result is "> a\n> b": after the last break start equals the size and the loop
  // ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start == text.size() && !first) break;  // a final line break makes no empty line
      nl = text.size();
    }
    std::string_view line = text.substr(start, nl - start);
    // A carriage return is dropped only as part of a line break; one at the very end of the text
    // is kept.
    if (nl < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += "> ";
    out += line;
    start = nl + 1;
  }
  return out;
}

// The learner's content as the model sees it, when a quote or attachment
// note changes it.
std::optional<std::string> learner_text(const SessionRecord& record, const UserMessage& user, bool pdf_reader) {
  std::optional<UserQuote> quote = user.quote();
  std::vector<std::string_view> ids = user.attachment_ids();
  if (!quote && ids.empty()) return std::nullopt;
  std::string text = user.content;
  if (quote) text = quoted_lines(quote->text) + "\n\n" + text;
  std::vector<const Attachment*> found;
  // Follows the order of the ids in the message, not the order of the record's attachments. An id
  // that matches no attachment is skipped.
  for (std::string_view id : ids) {
    for (const auto& a : record.attachments) {
      if (a.id == id) {
        found.push_back(&a);
        break;
      }
    }
  }
  if (!found.empty()) {
    std::string note = attachments::message_block(found, pdf_reader);
    // With nothing but white space to follow, the note becomes the whole content. A quote makes
    // the text non-blank, so the note then goes after it.
    text = core::utf8::trim(text).empty() ? std::move(note) : text + "\n\n" + note;
  }
  // Reached without a change when, for example, none of the ids was found. The view then carries
  // no text and rendering uses the stored content.
  if (text == user.content) return std::nullopt;
  return text;
}

Json user_text(std::string_view content) {
  Json u = Json::object();
  put(u, "role", "user");
  put(u, "content", std::string(content));
  return u;
}

// Repeats the call's id and name so the placeholder pairs with its call, and is marked as a normal
// result, not an error.
Json interrupted_result(const KnownBlock::ToolCall& call) {
  Json block = Json::object();
  put(block, "type", "text");
  put(block, "text", std::string(kInterrupted));
  Json r = Json::object();
  put(r, "role", "toolResult");
  put(r, "toolCallId", call.id);
  put(r, "toolName", call.name);
  Json content = Json::array();
  content.push_back(std::move(block));
  put(r, "content", std::move(content));
  put(r, "isError", false);
  return r;
}

// Where the model's context begins: the summary's marker and the kept
// message, when a compaction is in force and its kept message exists.
struct Start {
  std::size_t begin = 0;
  std::optional<std::size_t> summary;
};

Start start_of(const SessionRecord& record) {
  if (auto active = compaction::active_compaction(record); active && active->details.first_kept_message_id) {
    if (auto k = compaction::index_of(record, *active->details.first_kept_message_id)) return {*k, active->index};
  }
  // Without a usable compaction the projection begins at message 0 with no summary, so no history
  // is dropped when the kept message cannot be found.
  return {};
}

// The one pass of the projection over messages [from, end), appending to
// `out`. `answered` holds the call ids of every result of the tail (these
// messages included); the ids of calls given a placeholder go to
// `placeholders`. Returns whether the last view written is a placeholder
// that closed the transcript's final reply.
template <typename Answered>
bool project_range(const SessionRecord& record, std::size_t from, bool pdf_reader, const Answered& answered,
                   std::vector<View>& out, std::vector<std::string>* placeholders) {
  const auto& msgs = record.messages;
  bool trailing_placeholder = false;
  for (std::size_t i = from; i < msgs.size(); ++i) {
    // Cleared for each message, so the value returned depends on the last one handled. A dropped
    // marker after a placeholder also clears it.
    trailing_placeholder = false;
    const StoredMessage& m = msgs[i];
    if (m.raw() != nullptr || m.tool_result() != nullptr) {
      out.push_back(view(View::Kind::Whole, i));
    } else if (const auto* mk = m.marker()) {
      // A marker that is not spoken leaves no view, so positions in the view list and in the
      // transcript can differ.
      if (is_spoken(*mk)) out.push_back(view(View::Kind::Spoken, i));
    } else if (const auto* user = m.user()) {
      View v = view(View::Kind::Learner, i);
      v.text = learner_text(record, *user, pdf_reader);
      out.push_back(std::move(v));
    } else if (const auto* reply = m.assistant()) {
      const std::size_t at = i;
      out.push_back(view(View::Kind::Whole, at));
      // A failed reply is still listed, but its unanswered calls get no placeholders.
      if (reply->generation_failed()) continue;
      std::vector<std::size_t> dangling;
      for (std::size_t b = 0; b < reply->content.size(); ++b) {
        const auto* call = reply->content[b].as_tool_call();
        if (call && !answered.contains(call->id)) dangling.push_back(b);
      }
      if (dangling.empty()) continue;
      // Results directly after the reply go out before its placeholders. With calls a and b and a
      // result for a alone, the order is reply, result a, placeholder b. Advancing i here keeps
      // the outer loop from writing those results a second time.
      while (i + 1 < msgs.size() && msgs[i + 1].tool_result() != nullptr) {
        ++i;
        out.push_back(view(View::Kind::Whole, i));
      }
      for (std::size_t b : dangling) {
        out.push_back(view(View::Kind::Interrupted, at, b));
        if (placeholders) placeholders->push_back(reply->content[b].as_tool_call()->id);
      }
      // By now i stands on the last result taken, so this is true when nothing follows the reply
      // and its results.
      trailing_placeholder = i + 1 == msgs.size();
    }
  }
  return trailing_placeholder;
}

std::vector<View> views_of(const SessionRecord& record, bool pdf_reader, const Start& start) {
  const auto& msgs = record.messages;
  // Sized once for the results there are: no rehashing while it fills.
  std::size_t results = 0;
  for (std::size_t i = start.begin; i < msgs.size(); ++i) results += msgs[i].tool_result() != nullptr;
  // The keys point into the record's strings, which is enough for a set that lives no longer than
  // this call. Projector stores owned strings because its set outlasts an update.
  std::unordered_set<std::string_view> answered;
  answered.reserve(results);
  // Collected over the whole tail before the pass, since a result may stand further on than
  // directly after its reply.
  for (std::size_t i = start.begin; i < msgs.size(); ++i) {
    if (const auto* r = msgs[i].tool_result()) answered.insert(r->tool_call_id);
  }
  std::vector<View> out;
  out.reserve(msgs.size() - start.begin + 1);
  if (start.summary) out.push_back(view(View::Kind::Spoken, *start.summary));
  project_range(record, start.begin, pdf_reader, answered, out, nullptr);
  return out;
}

}  // namespace

std::optional<Json> strip_fields(const StoredMessage& message, std::span<const std::string_view> keys) {
  return message.to_json_without(keys);
}

std::vector<View> project_views(const SessionRecord& record, bool pdf_reader) {
  return views_of(record, pdf_reader, start_of(record));
}

// The view must come from this record: the marker and tool call accesses below are not checked and
// rely on the kind project_range chose.
Json to_json(const SessionRecord& record, const View& view) {
  const StoredMessage& m = record.messages[view.index];
  switch (view.kind) {
    case View::Kind::Spoken:
      return user_text(m.marker()->content);
    case View::Kind::Interrupted:
      return interrupted_result(*m.assistant()->content[view.block].as_tool_call());
    case View::Kind::Learner: {
      Json v = m.to_json_without(kUserKeys);
      if (view.text) v["content"] = *view.text;
      return v;
    }
    case View::Kind::Whole:
      break;
  }
  // Whole is given to tool results, replies and raw items alone, so what is left after these two
  // tests is a raw item.
  if (m.tool_result() != nullptr) return m.to_json_without(kToolResultKeys);
  if (m.assistant() != nullptr) return m.to_json_without(kAssistantKeys);
  return *m.raw();
}

std::vector<Json> project_for_model_with(const SessionRecord& record, bool pdf_reader) {
  const std::vector<View> views = project_views(record, pdf_reader);
  std::vector<Json> out;
  out.reserve(views.size());
  for (const View& v : views) out.push_back(to_json(record, v));
  return out;
}

std::vector<Json> project_for_model(const SessionRecord& record) { return project_for_model_with(record, true); }

void Projector::rebuild(const SessionRecord& record) {
  const Start start = start_of(record);
  answered_.clear();
  placeholders_.clear();
  views_.clear();
  // Starts at the kept message, like the pass itself, so results before it do not count as
  // answers.
  for (std::size_t i = start.begin; i < record.messages.size(); ++i) {
    if (const auto* r = record.messages[i].tool_result()) answered_.insert(r->tool_call_id);
  }
  views_.reserve(record.messages.size() - start.begin + 1);
  if (start.summary) views_.push_back(view(View::Kind::Spoken, *start.summary));
  ends_with_placeholder_ = project_range(record, start.begin, pdf_reader_, answered_, views_, &placeholders_);
  // Counts messages, not views, so markers that were dropped are not looked at again.
  seen_ = record.messages.size();
  started_ = true;
}

void Projector::project_from(const SessionRecord& record, std::size_t from) {
  // New results are added before the pass, so a call appended together with its result gets no
  // placeholder. Ids from earlier updates stay in the set.
  for (std::size_t i = from; i < record.messages.size(); ++i) {
    if (const auto* r = record.messages[i].tool_result()) answered_.insert(r->tool_call_id);
  }
  ends_with_placeholder_ = project_range(record, from, pdf_reader_, answered_, views_, &placeholders_);
  seen_ = record.messages.size();
}

std::size_t Projector::update(const SessionRecord& record) {
  const auto& msgs = record.messages;
  // A transcript shorter than the part already seen means that stored positions may no longer
  // hold.
  bool whole = !started_ || msgs.size() < seen_;
  for (std::size_t i = seen_; !whole && i < msgs.size(); ++i) {
    if (is_compaction(msgs[i])) whole = true;
    if (const auto* r = msgs[i].tool_result()) {
      const bool closes_placeholder =
          std::find(placeholders_.begin(), placeholders_.end(), r->tool_call_id) != placeholders_.end();
      // Either case would change views already written. A result for a call with a placeholder has
      // to replace it, and any result directly after trailing placeholders belongs before them, as
      // project_range orders them. Say reply 1 calls a and b, message 2 answers a, and b has a
      // placeholder: a result for b as message 3 forces a rebuild, while a learner message there
      // is simply appended.
      if (closes_placeholder || (i == seen_ && ends_with_placeholder_)) whole = true;
    }
  }
  if (whole) {
    rebuild(record);
    return 0;
  }
  // Taken before the pass appends, so it is the number of leading views the caller can keep.
  const std::size_t kept = views_.size();
  project_from(record, seen_);
  return kept;
}

}  // namespace veltrani::store::projection
