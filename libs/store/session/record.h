// SessionRecord: everything known about one study session, stored as one
// JSON file "chats/{id}.json" (see store.h).
//
// Reading is strict where a fault would lose the learner's data silently
// (not an object, no "id", a repeated known key, a wrong type in "id",
// "title", the timestamps, "kind", the lists, "attachmentsBytes",
// "version", "settings" or a usage record): the file is refused and left
// untouched. It is tolerant where a side list or rider cannot be used: such
// values read as absent or empty. Every top-level key this version does not
// know is carried through a load and the next save, in its place among the
// other unknown keys.
//
// Written key order: id, title, titleSource, titleUsage, subject,
// subjectUsage, createdAt, updatedAt, kind, messages, tree, turns,
// extractions, settings, annotations, attachments, attachmentsBytes, review,
// version, then the unknown keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/session/annotations.h"
#include "store/session/attachments.h"
#include "store/session/message.h"
#include "store/session/rider.h"
#include "store/session/usage.h"
#include "store/subjects/subject.h"

namespace veltrani::store {

// Who set the title. "prompt" is the default and is never written.
enum class TitleSource { Prompt, Generated, User };

namespace session {

struct ModelRef {
  std::string provider;
  std::string id;
  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

// Splits at Unicode white space, joins with single spaces, and keeps at most
// 72 characters, cut after the last whole word that fits (a first word
// longer than that is cut at 72). No ellipsis.
std::string derive_title(std::string_view text);

}  // namespace session

// The session's own model choice; the same shape as a settings-file slot.
struct SessionModelSettings {
  std::optional<session::ModelRef> model;
  std::optional<std::string> thinking_level;
  core::Json extra = core::Json::object();

  // Strict: a "model" without both "provider" and "id" texts, or a repeated
  // key, fails. Unknown keys inside "model" are dropped.
  static std::expected<SessionModelSettings, std::string> from_json(const core::Json& v);
  core::Json to_value() const;
};

// Null when absent.
core::Json settings_value(const std::optional<SessionModelSettings>& s);

struct SessionRecord {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::Prompt;
  std::optional<StageUsage> title_usage;
  std::optional<Subject> subject;
  std::optional<StageUsage> subject_usage;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> kind;
  std::vector<StoredMessage> messages;
  std::optional<core::Json> tree;  // the tutor's plan map, opaque here
  std::vector<TurnUsage> turns;
  std::vector<RunUsage> extractions;
  std::optional<SessionModelSettings> settings;
  std::vector<Annotation> annotations;
  std::vector<Attachment> attachments;
  std::uint64_t attachments_bytes = 0;
  std::optional<ReviewRider> review;
  std::optional<std::uint32_t> version;
  core::Json extra = core::Json::object();

  // A fresh session: both timestamps `now`, title source "prompt",
  // everything else empty or absent, no version.
  static SessionRecord create(std::string id, std::string title, std::string now);

  // Moves out of `v`. The error is the reader's message (the store reports
  // it as a corrupt file with the path).
  static std::expected<SessionRecord, std::string> from_json(core::Json&& v);
  static std::expected<SessionRecord, std::string> from_json(const core::Json& v) {
    return from_json(core::Json(v));
  }

  // Some message's id (a raw one's text "id" too) equals `id` byte for byte.
  bool has_message_id(std::string_view id) const;
  // "kind" is exactly "practice".
  bool is_practice() const;

  // The fields other writers own while a turn works on its own copy: title
  // (with source and usage), subject (with usage), annotations, attachments
  // (with the byte total), settings, extractions, review, and the
  // "details"."inverted" of marker messages, taken from `disk`.
  void carry_side_fields_from(const SessionRecord& disk);
  // The side fields alone (no messages, no marker details), from `other`.
  void take_side_fields_from(const SessionRecord& other);
};

core::Json to_json(const SessionRecord& r);
// The same with "version" set to `version` (present or not in the record):
// the form a store writes without copying the record first.
core::Json to_json_with_version(const SessionRecord& r, std::uint32_t version);
// to_json_with_version's value written straight as text, without building
// it: what the store saves.
void write_json(core::JsonWriter& w, const SessionRecord& r, std::uint32_t version);

}  // namespace veltrani::store
