#include "store/session/projection.h"

#include <array>
#include <unordered_set>

#include "core/utf8.h"
#include "store/session/attachments.h"
#include "store/session/compaction.h"
#include "store/session/json_util.h"

namespace veltrani::store::projection {
namespace {

using core::Json;
using detail::put;

constexpr std::array<std::string_view, 4> kUserKeys{"id", "quote", "intent", "attachmentIds"};
constexpr std::array<std::string_view, 2> kAssistantKeys{"id", "contextWindow"};
constexpr std::array<std::string_view, 2> kToolResultKeys{"id", "details"};
constexpr std::array<std::string_view, 6> kSpokenMarkers{"graph-context",  "probe-handoff",  "practice-next",
                                                         "subagent-steer", "subagent-abort", "practice-thinking"};

Json stripped(const StoredMessage& m, std::span<const std::string_view> keys) { return m.to_json_without(keys); }

// "> " before each line of the quoted passage.
std::string quoted_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start == text.size() && !first) break;  // a final line break makes no empty line
      nl = text.size();
    }
    std::string_view line = text.substr(start, nl - start);
    if (nl < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += "> ";
    out += line;
    start = nl + 1;
  }
  return out;
}

Json learner_message(const SessionRecord& record, const StoredMessage& stored, bool pdf_reader) {
  const UserMessage& user = *stored.user();
  Json v = stripped(stored, kUserKeys);
  std::string text = user.content;
  if (auto q = user.quote()) text = quoted_lines(q->text) + "\n\n" + text;
  std::vector<const Attachment*> found;
  for (std::string_view id : user.attachment_ids()) {
    for (const auto& a : record.attachments) {
      if (a.id == id) {
        found.push_back(&a);
        break;
      }
    }
  }
  if (!found.empty()) {
    std::string note = attachments::message_block(found, pdf_reader);
    text = core::utf8::trim(text).empty() ? std::move(note) : text + "\n\n" + note;
  }
  if (text != user.content) v["content"] = std::move(text);
  return v;
}

Json synthesized_result(const KnownBlock::ToolCall& call) {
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

}  // namespace

std::optional<Json> strip_fields(const StoredMessage& message, std::span<const std::string_view> keys) {
  return stripped(message, keys);
}

std::vector<Json> project_for_model_with(const SessionRecord& record, bool pdf_reader) {
  const auto& msgs = record.messages;
  std::size_t begin = 0;
  const MarkerMessage* summary = nullptr;
  if (auto active = compaction::active_compaction(record); active && active->details.first_kept_message_id) {
    if (auto k = compaction::index_of(record, *active->details.first_kept_message_id)) {
      begin = *k;
      summary = active->marker;
    }
  }

  // Sized once for the results there are: no rehashing while it fills.
  std::size_t results = 0;
  for (std::size_t i = begin; i < msgs.size(); ++i) results += msgs[i].tool_result() != nullptr;
  std::unordered_set<std::string_view> answered;
  answered.reserve(results);
  for (std::size_t i = begin; i < msgs.size(); ++i) {
    if (const auto* r = msgs[i].tool_result()) answered.insert(r->tool_call_id);
  }

  std::vector<Json> out;
  out.reserve(msgs.size() - begin + 1);
  if (summary != nullptr) {
    Json s = Json::object();
    put(s, "role", "user");
    put(s, "content", summary->content);
    out.push_back(std::move(s));
  }
  for (std::size_t i = begin; i < msgs.size(); ++i) {
    const StoredMessage& m = msgs[i];
    if (m.raw() != nullptr) {
      out.push_back(*m.raw());
    } else if (m.tool_result() != nullptr) {
      out.push_back(stripped(m, kToolResultKeys));
    } else if (const auto* mk = m.marker()) {
      for (std::string_view t : kSpokenMarkers) {
        if (mk->custom_type == t) {
          Json u = Json::object();
          put(u, "role", "user");
          put(u, "content", mk->content);
          out.push_back(std::move(u));
          break;
        }
      }
    } else if (m.user() != nullptr) {
      out.push_back(learner_message(record, m, pdf_reader));
    } else if (const auto* reply = m.assistant()) {
      out.push_back(stripped(m, kAssistantKeys));
      if (reply->generation_failed()) continue;
      std::vector<const KnownBlock::ToolCall*> dangling;
      for (const Block& b : reply->content) {
        if (const auto* call = b.as_tool_call(); call && !answered.contains(call->id)) dangling.push_back(call);
      }
      if (dangling.empty()) continue;
      while (i + 1 < msgs.size() && msgs[i + 1].tool_result() != nullptr) {
        ++i;
        out.push_back(stripped(msgs[i], kToolResultKeys));
      }
      for (const auto* call : dangling) out.push_back(synthesized_result(*call));
    }
  }
  return out;
}

std::vector<Json> project_for_model(const SessionRecord& record) { return project_for_model_with(record, true); }

}  // namespace veltrani::store::projection
