// Files becoming notes: the learner's uploads to the notes import and the
// attachments sent with "import to notes" are read the same way here. A
// file's bytes are judged once (`sniff`); PDFs are read through the PDF
// engine from a file, so bytes held in memory are staged in a private
// folder first and removed again whatever happens; a PDF's text is capped
// before it reaches extraction, cut back to a paragraph break.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <functional>
#include <span>

#include "core/json.h"
#include "core/random.h"
#include "store/attachstore/store.h"
#include "store/session/record.h"
#include "tools/pdf/engine.h"

namespace veltrani::notes::attach_import {

inline constexpr std::size_t kSniffWindow = 8192;
inline constexpr std::size_t kPdfTextCap = 200'000;

struct Sniffed {
  struct Pdf {};
  struct Binary {};
  struct Empty {};
  struct Text {
    std::string text;
  };
  std::variant<Pdf, Binary, Empty, Text> value;
};

// PDF by its "%PDF-" head; UTF-16 by its byte-order mark; binary by a NUL
// byte, a known signature or more than 1 in 20 control bytes among the
// first 8192; otherwise UTF-8 (mark dropped, invalid sequences replaced).
// Blank text, in the Unicode sense, is Empty.
Sniffed sniff(std::string_view bytes);
// The same, taking the bytes: valid text keeps their buffer (no copy).
Sniffed sniff_owned(std::string bytes);

// True when the text holds nothing but Unicode white space.
bool blank(std::string_view text);

// Character counts (Unicode scalar values) of a capped text.
struct Truncation {
  std::size_t kept = 0;
  std::size_t total = 0;
  friend bool operator==(const Truncation&, const Truncation&) = default;
};

struct Capped {
  std::string text;
  std::optional<Truncation> truncation;
};

// At most 200,000 characters: unchanged. Longer: cut at the last paragraph
// break (else line break) before the 200,000th character, trailing white
// space removed.
Capped cap_pdf_text(std::string text);

// Every page's text in order, joined by a blank line; or the engine's error.
std::expected<std::string, std::string> pdf_text(const tools::PdfEngine& engine, const std::filesystem::path& path);

// The text of a PDF held in memory, read from a create-new, owner-only file
// "import-{32 hex}.pdf" in `staging` (made owner-only when missing) that is
// removed again in every case.
std::expected<std::string, std::string> pdf_bytes_text(const tools::PdfEngine& engine, std::string_view bytes,
                                                       const std::filesystem::path& staging,
                                                       core::RandomSource& random = core::system_random());

// --- attachments sent with "import to notes" ---

inline constexpr std::size_t kFilesPerAttachment = 25;

enum class Kind { Text, Pdf };

// By the extension (after the last ".", ASCII case ignored): md, markdown,
// txt and tex are text, pdf is PDF; anything else, none.
std::optional<Kind> kind_of(std::string_view display_path);

struct GroupFile {
  std::string display_path;
  std::filesystem::path disk_path;
  Kind kind = Kind::Text;
};
using Group = std::vector<GroupFile>;

// One attachment of the input: its id and its "importToNotes" flag.
struct Pick {
  std::string id;
  bool import_to_notes = false;
};

using ListFiles = std::function<std::vector<store::attachstore::StoredFile>(const store::Attachment&)>;

struct Plan {
  core::Json reports = core::Json::array();  // {"attachmentId", "queued", "skipped"} each
  std::vector<Group> groups;                 // the non-empty ones, in order
};

// The report of every marked attachment the session holds (unmarked or
// unknown ids give none), at most 25 files queued per attachment.
Plan plan_imports(const store::SessionRecord& record, std::span<const Pick> picks, const ListFiles& files);

// The group's files as (display path, text), in order; files that cannot
// be read, are not text or hold no text are left out with a warning.
std::vector<std::pair<std::string, std::string>> read_group(const Group& group, const tools::PdfEngine& engine);

}  // namespace veltrani::notes::attach_import
