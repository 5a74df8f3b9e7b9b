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

#include "core/random.h"
#include "tools/pdf/engine.h"

namespace veltrani::api::attach_import {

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

}  // namespace veltrani::api::attach_import
