/*
 * Turns a session's JSON into a SessionRecord and back, merges a working copy with the state on
 * disk, and derives titles. Reading goes member by member: the key is looked up in one table, its
 * position selects the conversion, and unmatched keys are collected to be written back at the end.
 * Writing has one routine that feeds either a JSON value or a text writer, so both forms share
 * order and omissions. The merge takes the side fields from disk and adds messages the copy lacks.
 */
#include "store/session/record.h"

#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "store/session/emit.h"
#include "store/session/json_util.h"
#include "store/session/record_read.h"
#include "store/session/strict_read.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;
using Status = std::expected<void, std::string>;

using detail::assign;

// Null is a success with no value, so the outer result tells only of malformed usage and the inner
// one of absence.
std::expected<std::optional<StageUsage>, std::string> read_opt_stage(const Json& v) {
  if (v.is_null()) return std::optional<StageUsage>();
  auto s = StageUsage::from_json(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<StageUsage>(std::move(*s));
}

std::expected<session::ModelRef, std::string> read_model_ref(const Json& v) {
  session::ModelRef m;
  // Presence is tracked with flags because an empty text in ModelRef cannot show whether its key
  // was there.
  bool has_provider = false, has_id = false;
  auto ok = detail::walk_strict(v, "struct ModelRef", {"provider", "id"},
                                [&](int i, const std::string&, const Json& val) -> Status {
                                  // The case numbers are positions in the key list passed above,
                                  // so the two must be changed together.
                                  switch (i) {
                                    case 0: has_provider = true; return assign(m.provider, detail::read_text(val));
                                    case 1: has_id = true; return assign(m.id, detail::read_text(val));
                                    default: return {};
                                  }
                                });
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!has_provider) return std::unexpected(core::json::missing_field("provider"));
  if (!has_id) return std::unexpected(core::json::missing_field("id"));
  return m;
}

std::string_view title_source_name(TitleSource s) {
  switch (s) {
    case TitleSource::Prompt: return "prompt";
    case TitleSource::Generated: return "generated";
    case TitleSource::User: return "user";
  }
  return "prompt";
}

using detail::RecordKey;
using enum detail::RecordKey;
// The order is binding: a key's position here is used as its RecordKey value, so a key out of step
// with the enum would be read into another field.
constexpr std::string_view kKeys[kKeyCount] = {
    "id",       "title",  "titleSource", "titleUsage",  "subject",     "subjectUsage",     "createdAt",
    "updatedAt", "kind",  "messages",    "tree",        "turns",       "extractions",      "settings",
    "annotations", "attachments", "attachmentsBytes", "review", "version"};

}  // namespace

// ---- model settings

std::expected<SessionModelSettings, std::string> SessionModelSettings::from_json(const Json& v) {
  SessionModelSettings s;
  auto ok = detail::walk_strict(v, "struct SessionModelSettings", {"model", "thinkingLevel"},
                                [&](int i, const std::string& k, const Json& val) -> Status {
                                  switch (i) {
                                    case 0: {
                                      // A null model is accepted and leaves the field absent, so
                                      // to_value does not write it back.
                                      if (val.is_null()) return {};
                                      auto m = read_model_ref(val);
                                      if (!m) return std::unexpected(std::move(m.error()));
                                      s.model = std::move(*m);
                                      return {};
                                    }
                                    case 1: return assign(s.thinking_level, detail::read_opt_text(val));
                                    default: detail::put_unique(s.extra, k, val); return {};
                                  }
                                });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return s;
}

Json SessionModelSettings::to_value() const {
  Json o = Json::object();
  if (model) {
    Json m = Json::object();
    put(m, "provider", model->provider);
    put(m, "id", model->id);
    put(o, "model", std::move(m));
  }
  if (thinking_level) put(o, "thinkingLevel", *thinking_level);
  detail::put_extra(o, extra);
  return o;
}

Json settings_value(const std::optional<SessionModelSettings>& s) { return s ? s->to_value() : Json(nullptr); }

// ---- record

SessionRecord SessionRecord::create(std::string id, std::string title, std::string now) {
  SessionRecord r;
  r.id = std::move(id);
  r.title = std::move(title);
  // Copy first, move second; the other order would build created_at from a moved-from string.
  r.created_at = now;
  r.updated_at = std::move(now);
  return r;
}

int detail::record_key_index(std::string_view k) {
  for (int i = 0; i < kKeyCount; ++i) {
    if (kKeys[i] == k) return i;
  }
  return -1;
}

// Converts one member into its field. The caller must pass each key at most once, since messages
// are appended to what the record already holds. Messages and the tree are moved out of `val`, so
// it must not be used afterwards.
Status detail::read_record_member(SessionRecord& r, int key, Json&& val) {
  switch (key) {
    case kId: return assign(r.id, detail::read_text(val));
    case kTitle: return assign(r.title, detail::read_text(val));
    case kTitleSource: {
      // Any value other than the two texts, a number or null included, reads as Prompt, which
      // emit_record leaves out.
      auto s = val.is_string() ? detail::str(val) : std::string_view();
      r.title_source = s == "generated" ? TitleSource::Generated : s == "user" ? TitleSource::User : TitleSource::Prompt;
      return {};
    }
    case kTitleUsage: return assign(r.title_usage, read_opt_stage(val));
    case kSubject: r.subject = val.is_null() ? std::nullopt : Subject::from_value(val); return {};
    case kSubjectUsage: return assign(r.subject_usage, read_opt_stage(val));
    case kCreatedAt: return assign(r.created_at, detail::read_opt_text(val));
    case kUpdatedAt: return assign(r.updated_at, detail::read_opt_text(val));
    case kKind: return assign(r.kind, detail::read_opt_text(val));
    case kMessages: {
      // A missing key leaves the list empty, but an explicit null is refused here.
      if (!val.is_array()) return std::unexpected(core::json::invalid_type(val, "a sequence"));
      // The array is taken by mutable reference so that each message can be moved out instead of
      // copying a long transcript.
      auto& arr = val.get_ref<Json::array_t&>();
      r.messages.reserve(arr.size());
      for (Json& m : arr) r.messages.push_back(StoredMessage::from_json(std::move(m)));
      return {};
    }
    case kTree:
      if (val.is_null()) r.tree.reset(); else r.tree = std::move(val);
      return {};
    case kTurns:
      return assign(r.turns, detail::read_list<TurnUsage>(val, [](const Json& e) { return TurnUsage::from_json(e); }));
    case kExtractions:
      return assign(r.extractions, detail::read_list<RunUsage>(val, [](const Json& e) { return RunUsage::from_json(e); }));
    case kSettings: {
      if (val.is_null()) {
        r.settings.reset();
        return {};
      }
      auto s = SessionModelSettings::from_json(val);
      if (!s) return std::unexpected(std::move(s.error()));
      r.settings = std::move(*s);
      return {};
    }
    case kAnnotations: r.annotations = annotations::deserialize_annotations(val); return {};
    case kAttachments: r.attachments = attachments::deserialize_attachments(val); return {};
    case kAttachmentsBytes: return assign(r.attachments_bytes, detail::read_count(val));
    case kReview: r.review = val.is_null() ? std::nullopt : ReviewRider::from_value(val); return {};
    case kVersion:
      if (val.is_null()) {
        r.version.reset();
        return {};
      }
      return assign(r.version, detail::read_u32(val));
  }
  return {};
}

std::expected<SessionRecord, std::string> SessionRecord::from_json(Json&& v) {
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct SessionRecord"));
  SessionRecord r;
  bool seen[kKeyCount] = {};
  for (auto& [k, val] : detail::members(v)) {
    const int i = detail::record_key_index(k);
    if (i < 0) {
      detail::put_unique(r.extra, k, std::move(val));
      continue;
    }
    // A repeat is refused before its value is read, so {"id":"x","id":"y"} fails instead of one id
    // silently winning.
    if (seen[i]) return std::unexpected(core::json::duplicate_field(k));
    seen[i] = true;
    if (auto st = detail::read_record_member(r, i, std::move(val)); !st) return std::unexpected(std::move(st.error()));
  }
  // Only the id is required; {"id":"s"} loads with an empty title and no messages.
  if (!seen[kId]) return std::unexpected(core::json::missing_field("id"));
  return r;
}

namespace {

// The record's members, in order (emit.h).
template <typename Out>
void emit_record(const SessionRecord& r, std::optional<std::uint32_t> version, Out& o) {
  // Id, title and messages are written even when empty; the other known fields appear only when
  // they differ from their default. A record fresh from create() therefore gives id, title,
  // createdAt, updatedAt and messages. The version is an argument so that a caller can write
  // another number than the record's own.
  o.text("id", r.id);
  o.text("title", r.title);
  if (r.title_source != TitleSource::Prompt) o.text("titleSource", title_source_name(r.title_source));
  if (r.title_usage) o.value("titleUsage", to_json(*r.title_usage));
  if (r.subject) o.value("subject", r.subject->to_value());
  if (r.subject_usage) o.value("subjectUsage", to_json(*r.subject_usage));
  if (r.created_at) o.text("createdAt", *r.created_at);
  if (r.updated_at) o.text("updatedAt", *r.updated_at);
  if (r.kind) o.text("kind", *r.kind);
  o.list("messages", r.messages, [](const StoredMessage& m, auto& slot) { slot.record(m); });
  if (r.tree) o.value("tree", *r.tree);
  if (!r.turns.empty()) o.list("turns", r.turns, [](const TurnUsage& t, auto& slot) { slot.value(to_json(t)); });
  if (!r.extractions.empty()) {
    o.list("extractions", r.extractions, [](const RunUsage& e, auto& slot) { slot.value(to_json(e)); });
  }
  if (r.settings) o.value("settings", r.settings->to_value());
  if (!r.annotations.empty()) o.value("annotations", annotations::to_value(r.annotations));
  if (!r.attachments.empty()) o.value("attachments", attachments::to_value(r.attachments));
  if (r.attachments_bytes != 0) o.count("attachmentsBytes", r.attachments_bytes);
  if (r.review) o.value("review", review::serialize_rider(r.review));
  if (version) o.count("version", *version);
  o.extra(r.extra);
}

Json record_json(const SessionRecord& r, std::optional<std::uint32_t> version) {
  return detail::DocumentObject::build([&](auto& o) { emit_record(r, version, o); });
}

}  // namespace

Json to_json(const SessionRecord& r) { return record_json(r, r.version); }
Json to_json_with_version(const SessionRecord& r, std::uint32_t version) { return record_json(r, version); }

void write_json(core::JsonWriter& w, const SessionRecord& r, std::uint32_t version) {
  detail::TextValue(w).object([&](auto& o) { emit_record(r, version, o); });
}

bool SessionRecord::has_message_id(std::string_view wanted) const {
  for (const auto& m : messages) {
    // A message without an id compares unequal to any text, so it never matches.
    if (m.id() == wanted) return true;
  }
  return false;
}

bool SessionRecord::is_practice() const { return kind && *kind == "practice"; }

// A plain overwrite, absent values included: a subject missing in `other` is cleared here.
// Messages, tree, turns, kind, timestamps, version and unknown keys stay this record's own.
void SessionRecord::take_side_fields_from(const SessionRecord& other) {
  title = other.title;
  title_source = other.title_source;
  title_usage = other.title_usage;
  subject = other.subject;
  subject_usage = other.subject_usage;
  annotations = other.annotations;
  attachments = other.attachments;
  attachments_bytes = other.attachments_bytes;
  settings = other.settings;
  extractions = other.extractions;
  review = other.review;
}

void SessionRecord::carry_side_fields_from(const SessionRecord& disk) {
  take_side_fields_from(disk);

  // Messages that another writer appended while this copy was worked on
  // (an answer recorded during a turn, a dismissal during a compaction) are
  // kept, after the copy's own: a stale copy must not erase them. Messages
  // without an id cannot be told apart and are the copy's to decide.
  std::unordered_set<std::string_view> own_ids;
  // The set holds views, not copies. It is filled and used up before anything is pushed, because
  // growing `messages` may move its elements and leave views into them dangling.
  for (const auto& m : messages) {
    if (auto id = m.id()) own_ids.insert(*id);
  }
  std::vector<const StoredMessage*> appended;
  for (const auto& m : disk.messages) {
    auto id = m.id();
    // A disk message counts as appended when the copy has no message with its id, wherever it
    // stands on disk. With m1, a in the copy and m1, n on disk, the result is m1, a, n.
    if (id && !own_ids.contains(*id)) appended.push_back(&m);
  }

  // The first disk marker with each id; markers are few, but transcripts are
  // long, so index once instead of scanning per marker.
  std::unordered_map<std::string_view, const MarkerMessage*> disk_markers;
  for (const auto& m : disk.messages) {
    // emplace ignores an id that is already present, which is what keeps the first marker.
    if (const auto* mk = m.marker()) disk_markers.emplace(mk->id, mk);
  }
  for (const StoredMessage* m : appended) messages.push_back(*m);
  if (disk_markers.empty()) return;
  for (auto& m : messages) {
    auto* mk = m.marker();
    if (mk == nullptr) continue;
    auto it = disk_markers.find(mk->id);
    // Without a details object on disk, or without an "inverted" key in it, the copy's own value
    // stays.
    if (it == disk_markers.end() || !it->second->details || !it->second->details->is_object()) continue;
    const Json* inverted = detail::find(*it->second->details, "inverted");
    if (inverted == nullptr) continue;
    // Created only once there is a value to store, so a marker without details does not gain an
    // empty object. Details of another type are left alone.
    if (!mk->details) mk->details = Json::object();
    if (!mk->details->is_object()) continue;
    (*mk->details)["inverted"] = *inverted;
  }
}

namespace session {

// Words are first gathered as slices of the input, which drops repeated, leading and trailing
// white space. The joined form is returned if it fits; otherwise the title is rebuilt up to the
// limit.
std::string derive_title(std::string_view text) {
  constexpr std::size_t kMax = 72;
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // decode_next moves `pos` past what it read, so `at` keeps the start. Bytes that do not decode
    // count as part of a word, not as a separator.
    auto c = core::utf8::decode_next(text, pos);
    const bool space = c && core::utf8::is_white_space(*c);
    if (space) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));

  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  // The limit counts code points, not bytes: 72 two-byte letters take 144 bytes and still fit.
  // Empty or all-blank text also returns here, so words[0] exists below.
  if (core::utf8::scalar_count(joined) <= kMax) return joined;

  const std::size_t first_len = core::utf8::scalar_count(words[0]);
  if (first_len > kMax) {
    std::size_t p = 0;
    // Steps over 72 code points to find the byte offset, so the cut does not split a multi-byte
    // character. The joined text begins with the first word, so the offset applies to it.
    for (std::size_t n = 0; n < kMax; ++n) core::utf8::decode_next(joined, p);
    return joined.substr(0, p);
  }
  std::string title(words[0]);
  std::size_t len = first_len;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t w = core::utf8::scalar_count(words[i]);
    // The 1 is the joining space. From 66, a 5-letter word gives 66 + 1 + 5 = 72 and fits; a
    // 6-letter one gives 73 and ends the title. Stopping instead of skipping avoids a gap in the
    // title when a later, shorter word would fit.
    if (len + 1 + w > kMax) break;
    title += ' ';
    title += words[i];
    len += 1 + w;
  }
  return title;
}

}  // namespace session
}  // namespace veltrani::store
