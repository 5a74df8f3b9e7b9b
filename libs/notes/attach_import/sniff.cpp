/*
 * Decides from the bytes alone whether they are a PDF, binary, empty or text, and turns text into
 * UTF-8. Both entry points share one judge, whose tests run in a fixed order from byte marks to
 * signatures to the share of control bytes. Text that passes loses its byte order mark, and
 * invalid parts become replacement characters.
 */
#include <array>
#include <cstdint>

#include "notes/attach_import/attach_import.h"
#include "core/utf8.h"

namespace veltrani::notes::attach_import {
namespace {

// Bytes shorter than the head simply compare unequal.
bool starts_with(std::string_view bytes, std::string_view head) { return bytes.substr(0, head.size()) == head; }

using namespace std::string_view_literals;

// Formats that are never notes, whatever their name says.
constexpr std::array kSignatures = {
    "\x89PNG"sv,          "\xFF\xD8\xFF"sv,           "GIF87a"sv,       "GIF89a"sv,           "PK\x03\x04"sv,
    "\x1F\x8B"sv,         "Rar!\x1A"sv,               "7z\xBC\xAF\x27\x1C"sv, "\x7F" "ELF"sv, "\xCA\xFE\xBA\xBE"sv,
    "\xCF\xFA\xED\xFE"sv, "\xFE\xED\xFA"sv,
};

// Tab to carriage return (9 to 13) and escape (27) occur in text and do not count; nor do bytes
// from 128 up, which UTF-8 needs.
bool control(unsigned char b) {
  if (b == 127) return true;
  if (b >= 32) return false;
  return !(b >= 9 && b <= 13) && b != 27;
}

// Halving the size drops an odd last byte.
std::string utf16(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size() / 2 * 3 / 2);
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> std::uint16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little ? static_cast<std::uint16_t>(a | (b << 8)) : static_cast<std::uint16_t>((a << 8) | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        core::utf8::append(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone, and the unit after it is still decoded.
    core::utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? core::utf8::kReplacement : char32_t{u});
  }
  return out;
}

Sniffed judged(std::string text) {
  // White space only decides between Empty and Text; the text itself is not trimmed.
  if (blank(text)) return Sniffed{Sniffed::Empty{}};
  return Sniffed{Sniffed::Text{std::move(text)}};
}

}  // namespace

bool blank(std::string_view text) { return core::utf8::trim(text).empty(); }

namespace {

// With `owned` (the bytes themselves), valid text reuses their buffer.
Sniffed judge(std::string_view bytes, std::string* owned) {
  // The PDF and UTF-16 marks come before the NUL test, since plain letters in UTF-16 have a zero
  // byte each.
  if (starts_with(bytes, "%PDF-")) return Sniffed{Sniffed::Pdf{}};
  if (starts_with(bytes, "\xFF\xFE")) return judged(utf16(bytes.substr(2), true));
  if (starts_with(bytes, "\xFE\xFF")) return judged(utf16(bytes.substr(2), false));

  const std::string_view window = bytes.substr(0, kSniffWindow);
  if (window.find('\0') != std::string_view::npos) return Sniffed{Sniffed::Binary{}};
  for (std::string_view signature : kSignatures) {
    if (starts_with(bytes, signature)) return Sniffed{Sniffed::Binary{}};
  }
  std::size_t controls = 0;
  for (char c : window) controls += control(static_cast<unsigned char>(c)) ? 1 : 0;
  // More than one byte in 20: 6 of 100 gives 120 > 100, while 5 gives 100 and passes.
  if (20 * controls > window.size()) return Sniffed{Sniffed::Binary{}};

  std::string_view rest = bytes;
  const bool marked = starts_with(rest, "\xEF\xBB\xBF");
  if (marked) rest.remove_prefix(3);
  if (!core::utf8::is_valid(rest)) return judged(core::utf8::lossy(rest));
  if (!owned) return judged(std::string(rest));
  // Shifts the buffer under the views, so none of them may be used after this.
  if (marked) owned->erase(0, 3);
  return judged(std::move(*owned));
}

}  // namespace

Sniffed sniff(std::string_view bytes) { return judge(bytes, nullptr); }

// The view looks into the same string that judge may move from, so judge finishes its tests before
// it touches that string.
Sniffed sniff_owned(std::string bytes) {
  const std::string_view view = bytes;
  return judge(view, &bytes);
}

}  // namespace veltrani::notes::attach_import
