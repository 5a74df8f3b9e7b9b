// Highlight segments over model-written Markdown. The input is the text,
// then after a NUL the highlights, four bytes each (start, length, colour).
// Segments lie inside the text, come in order without overlapping, never
// hold a line break, never start or end with white space, and on valid
// UTF-8 start and end on character boundaries.
#include "documents/annotate/segments.h"
#include "core/utf8.h"
#include "fuzz_support.h"

using namespace veltrani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [text, marks] = fuzz::split_two(fuzz::as_text(data, size));
  std::vector<documents::annotate::Highlight> highlights;
  for (std::size_t i = 0; i + 4 <= marks.size(); i += 4) {
    auto byte = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(marks[i + k])); };
    const std::size_t start = (byte(0) | byte(1) << 8) % (text.size() + 1);
    const std::size_t length = byte(2) | (byte(3) & 0x3F) << 8;
    highlights.push_back({start, start + length, store::HighlightColor{static_cast<store::HighlightColor::Value>(byte(3) >> 6 == 3 ? 0 : byte(3) >> 6)}});
  }
  const bool valid = core::utf8::is_valid(text);
  std::size_t previous_end = 0;
  for (const auto& s : documents::annotate::segments(text, highlights)) {
    fuzz::check(s.start < s.end && s.end <= text.size(), "segment outside the text or empty");
    fuzz::check(s.start >= previous_end, "segments overlap or go back");
    previous_end = s.end;
    const std::string_view piece = text.substr(s.start, s.end - s.start);
    fuzz::check(piece.find('\n') == std::string_view::npos, "segment crosses a line break");
    if (valid) {
      fuzz::check(core::utf8::is_char_boundary(text, s.start) && core::utf8::is_char_boundary(text, s.end),
                  "segment splits a character");
      fuzz::check(core::utf8::trim(piece).size() == piece.size(), "segment starts or ends with white space");
    }
  }
  return 0;
}
