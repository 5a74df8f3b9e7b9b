// The session's attachment records (the copies live in the attachment
// store) and the texts that describe them to the model.
//
// Reading is tolerant: a record without a usable "id", "name", "path" or
// "kind" is dropped, bad list entries are dropped, fields of the wrong type
// take their defaults, and unknown keys are carried after the known ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::store {

enum class AttachmentKind { File, Folder };
enum class SkipReason { TooLarge, Junk, Hidden, Cap, Unreadable };
enum class ReadAs { Text, Image, Pdf, Unsupported };

struct Skipped {
  std::string path;
  SkipReason reason;
};

struct TreeEntry {
  std::string path;
  std::uint64_t size = 0;
};

struct Attachment {
  std::string id;
  std::string name;
  AttachmentKind kind = AttachmentKind::File;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> file_count;
  std::vector<Skipped> skipped;
  bool sent = false;
  bool import_to_notes = false;
  std::string created_at;
  std::string path;
  std::optional<std::string> content_hash;
  std::optional<ReadAs> read_as;
  std::vector<TreeEntry> preview;
  core::Json extra = core::Json::object();

  static std::optional<Attachment> from_value(const core::Json& v);
  core::Json to_value() const;
  // The part of "path" before its first "/" (the whole path without one).
  std::string_view storage_id() const;
};

namespace attachments {

// An array's acceptable records in order; anything else reads as none.
std::vector<Attachment> deserialize_attachments(const core::Json& v);
core::Json to_value(const std::vector<Attachment>& list);

// Sum of sizes, each storage id counted once (the first record's size).
std::uint64_t stored_bytes(const std::vector<Attachment>& list);

// "{n} bytes", or one decimal of KB / MB / GB (ties to even).
std::string human_size(std::uint64_t bytes);

// "folder, {n} file{s}", the MIME type, or "unknown type".
std::string type_label(const Attachment& a);

// The note appended to a learner message for the attachments it carries.
std::string message_block(const std::vector<const Attachment*>& list, bool pdf_reader);

// The system prompt's attachments section over the sent records; none when
// nothing was sent.
std::optional<std::string> compact_list(const std::vector<Attachment>& list, bool pdf_reader);

}  // namespace attachments
}  // namespace veltrani::store
