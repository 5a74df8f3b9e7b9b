/*
 * Carries the highlights of a message part through the conversion to LaTeX and writes them as
 * coloured "\hl" spans. `part_tex` puts private-use sentinel characters around each highlighted
 * segment, converts the marked text with `md_to_tex`, and `resolve` then turns each sentinel pair
 * into a span or drops it. Marking comes before conversion because byte offsets into the source no
 * longer fit the converted text. Inside a span, `soul_safe_at` boxes whatever "\hl" cannot take
 * apart.
 */
#include <algorithm>
#include <array>
#include <string>

#include "documents/annotate/segments.h"
#include "documents/latex_export/latex_export.h"
#include "core/utf8.h"

namespace veltrani::documents::latex_export {
namespace {

constexpr std::string_view kClose = "\xEE\x80\x80";  // U+E000 in UTF-8

// Commands whose single argument is running text, so `soul_safe_at` can go inside them. It
// searches linearly, so the order is free.
constexpr std::array<std::string_view, 11> kTextCommands = {"textnormal", "textbf", "textit", "textmd",
                                                            "textrm",     "textsf", "textsc", "textsl",
                                                            "texttt",     "textup", "emph"};

// A sentinel (U+E000 to U+E003) starting at byte `at`: its number 0-3.
std::optional<int> sentinel_at(std::string_view s, std::size_t at) {
  if (at + 3 > s.size() || s[at] != '\xEE' || s[at + 1] != '\x80') return std::nullopt;
  // `char` may be signed, which would make the comparison with 0x80 fail.
  const auto last = static_cast<unsigned char>(s[at + 2]);
  if (last < 0x80 || last > 0x83) return std::nullopt;
  return last - 0x80;
}

std::string strip_sentinels(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (sentinel_at(s, i)) {
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string_view opening(store::HighlightColor color) {
  switch (color.value) {
    case store::HighlightColor::Key: return "\xEE\x80\x81";
    case store::HighlightColor::Exam: return "\xEE\x80\x82";
    case store::HighlightColor::Confusing: return "\xEE\x80\x83";
  }
  // A value outside the three known ones falls back to the key colour.
  return "\xEE\x80\x81";
}

// Indexed by sentinel number minus one, so the order has to follow the sentinels in `opening`.
constexpr std::array<std::string_view, 3> kColourNames = {"velhlkey", "velhlexam", "velhlconfusing"};

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "\hl" takes one paragraph of text: a span whose LaTeX crosses a group,
// a paragraph, a list item, a table cell or an environment cannot stand
// in it, and is written without its colour instead.
bool fits_one_span(std::string_view tex) {
  long depth = 0;
  for (std::size_t i = 0; i < tex.size(); ++i) {
    const char c = tex[i];
    if (c == '\\') {
      std::size_t end = i + 1;
      while (end < tex.size() && ascii_letter(tex[end])) ++end;
      const std::string_view word = tex.substr(i + 1, end - i - 1);
      if (word == "par" || word == "item" || word == "begin" || word == "end" || word == "verb") return false;
      // The loop adds one more, so this lands just after the command name. With no letters, it
      // passes over the escaped character, which keeps "\\{" and "\\&" from counting as a brace or
      // a cell break.
      i = word.empty() ? i + 1 : end - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth < 0) return false;
    } else if (c == '&') {
      return false;
    } else if (c == '\n') {
      // A newline followed by nothing but blanks and another newline is an empty line, which ends
      // a paragraph in TeX.
      std::size_t next = i + 1;
      while (next < tex.size() && (tex[next] == ' ' || tex[next] == '\t' || tex[next] == '\r')) ++next;
      if (next < tex.size() && tex[next] == '\n') return false;
    }
  }
  return depth == 0;
}

// Where the group opening at `open` ends (after its closer), counting
// nested groups of the same kind, a backslash passing over the next byte.
std::size_t group_end(std::string_view s, std::size_t open, char opener, char closer) {
  // The closer lowers the count only when it is met: "{a{b}c}" goes 1, 2, 1, 0 and gives 7. A
  // group that never closes gives npos.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == opener) {
      ++depth;
    } else if (s[i] == closer && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// A backslash takes the next byte with it, so an escaped dollar does not end the formula: in
// "a\$b$" the search for "$" gives 4.
std::size_t find_escaped(std::string_view s, std::size_t from, std::string_view delim) {
  for (std::size_t i = from; i < s.size();) {
    if (s.substr(i, delim.size()) == delim) return i;
    i += s[i] == '\\' ? 2 : 1;
  }
  return std::string_view::npos;
}

// The bytes of the character starting at `at`.
std::size_t char_length(std::string_view s, std::size_t at) {
  std::size_t next = at;
  core::utf8::decode_next(s, next);
  return next - at;
}

// Plain ASCII is copied as it stands, so soul can still break lines there; formulas, groups and
// most commands go into an "\mbox" as one unit. `depth` counts the text commands entered so far.
std::string soul_safe_at(std::string_view s, int depth) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '$') {
      const bool doubled = i + 1 < s.size() && s[i + 1] == '$';
      if (doubled && s.size() - i - 2 >= 2) {
        const std::size_t close = find_escaped(s, i + 2, "$$");
        if (close != std::string_view::npos) {
          // Display mathematics cannot stand in a box, so it becomes inline mathematics with
          // "\displaystyle" to keep its size.
          out += "\\mbox{$\\displaystyle ";
          out += s.substr(i + 2, close - i - 2);
          out += "$}";
          i = close + 2;
          continue;
        }
      } else if (!doubled && s.size() - i - 1 >= 1) {
        const std::size_t close = find_escaped(s, i + 1, "$");
        if (close != std::string_view::npos) {
          out += "\\mbox{$";
          out += s.substr(i + 1, close - i - 1);
          out += "$}";
          i = close + 1;
          continue;
        }
      }
      // A dollar without a partner is copied alone.
      out += '$';
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        out += '\\';
        ++i;
        continue;
      }
      const char next = s[i + 1];
      if ((next == '[' || next == '(') && s.size() - i - 2 >= 2) {
        const std::string_view closer = next == '[' ? "\\]" : "\\)";
        const std::size_t close = s.find(closer, i + 2);
        if (close != std::string_view::npos) {
          out += next == '[' ? "\\mbox{$\\displaystyle " : "\\mbox{$";
          out += s.substr(i + 2, close - i - 2);
          out += "$}";
          i = close + 2;
          continue;
        }
      }
      if (!ascii_letter(next)) {
        // Measures the whole character after the backslash, so a multi-byte one is not cut.
        const std::size_t length = 1 + char_length(s, i + 1);
        out += s.substr(i, length);
        i += length;
        continue;
      }
      std::size_t end = i + 1;
      while (end < s.size() && ascii_letter(s[end])) ++end;
      const std::string_view word = s.substr(i + 1, end - i - 1);
      if (end < s.size() && s[end] == '*') ++end;
      int groups = 0;
      bool only_brace = true;
      std::size_t first_group = end;
      // Collects all the groups that follow directly, so a command is never parted from its
      // arguments.
      while (end < s.size() && (s[end] == '{' || s[end] == '[')) {
        const bool brace = s[end] == '{';
        const std::size_t group = group_end(s, end, brace ? '{' : '[', brace ? '}' : ']');
        if (group == std::string_view::npos) break;
        if (groups == 0) first_group = end;
        only_brace = only_brace && brace;
        ++groups;
        end = group;
      }
      const bool text_command = std::find(kTextCommands.begin(), kTextCommands.end(), word) != kTextCommands.end();
      // "\textbf{a b}" is rewritten inside its braces and its words stay breakable, while
      // "\href{u}{t}" has two groups and is boxed whole. At `kMaxDepth` the box is used as well,
      // which bounds the recursion.
      if (text_command && groups == 1 && only_brace && depth + 1 < kMaxDepth) {
        out += '\\';
        out += word;
        out += '{';
        out += soul_safe_at(s.substr(first_group + 1, end - first_group - 2), depth + 1);
        out += '}';
      } else {
        out += "\\mbox{";
        out += s.substr(i, end - i);
        out += '}';
      }
      i = end;
      continue;
    }
    if (c == '{') {
      const std::size_t end = group_end(s, i, '{', '}');
      if (end != std::string_view::npos) {
        out += "\\mbox{";
        out += s.substr(i, end - i);
        out += '}';
        i = end;
        continue;
      }
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      // soul splits its text into bytes; TeX Live 2022's soul then breaks
      // a UTF-8 letter apart ("\UTFviii@two@octets@combine has an extra
      // }"). A box keeps the character whole.
      const std::size_t length = char_length(s, i);
      out += "\\mbox{";
      out += s.substr(i, length);
      out += '}';
      i += length;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The converted text with each opened span resolved into "\hl".
std::string resolve(std::string_view tex) {
  std::string out;
  out.reserve(tex.size() + 64);
  std::size_t i = 0;
  while (i < tex.size()) {
    auto which = sentinel_at(tex, i);
    if (!which) {
      out += tex[i++];
      continue;
    }
    if (*which == 0) {  // a closing one with no open span
      i += 3;
      continue;
    }
    const std::size_t close = tex.find(kClose, i + 3);
    if (close == std::string_view::npos) {
      // An opening without a closer loses its mark; the text after it is kept.
      i += 3;
      continue;
    }
    // Removes openings that lie inside the span, so spans do not nest.
    const std::string span = strip_sentinels(tex.substr(i + 3, close - i - 3));
    if (fits_one_span(span)) {
      // The outer group confines the colour change to this span.
      out += "{\\sethlcolor{";
      out += kColourNames[static_cast<std::size_t>(*which - 1)];
      out += "}\\hl{";
      out += soul_safe_at(span, 0);
      out += "}}";
    } else {
      out += span;
    }
    i = close + 3;
  }
  return out;
}

bool has_sentinel(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (sentinel_at(s, i)) return true;
  }
  return false;
}

}  // namespace

std::string soul_safe(std::string_view tex) { return soul_safe_at(tex, 0); }

// Highlights are stored per message, while `text` is one part of it starting at `item.offset`.
// Without a message id there are no ranges to apply.
std::string part_tex(const annotate::ExportAnnotations& annotations, const markdown::ExportItem& item,
                     std::string_view text) {
  std::vector<annotate::Highlight> ranges;
  if (item.message_id) {
    auto found = annotations.ranges_by_message.find(std::string(*item.message_id));
    if (found != annotations.ranges_by_message.end()) {
      const std::size_t part_start = item.offset;
      const std::size_t part_end = item.offset + text.size();
      for (const auto& h : found->second) {
        // Ranges are half-open, so one that only touches the part is skipped.
        if (h.start >= part_end || h.end <= part_start) continue;
        // Clips to the part and makes the offsets relative to it: with a part of 50 bytes at 100,
        // a highlight from 90 to 120 becomes 0 to 20.
        ranges.push_back({h.start > part_start ? h.start - part_start : 0, std::min(h.end, part_end) - part_start,
                          h.color});
      }
    }
  }
  // Without highlights or stray sentinels the text is converted directly, with no copy.
  if (ranges.empty() && !has_sentinel(text)) return md_to_tex(text);
  std::string marked;
  marked.reserve(text.size() + 16);
  std::size_t copied = 0;
  if (!ranges.empty()) {
    for (const auto& segment : annotate::segments(text, ranges)) {
      // Sentinels already in the message are removed, so `resolve` meets only marks set here. The
      // subtraction needs segments in ascending order without overlap, as the lengths are
      // unsigned.
      marked += strip_sentinels(text.substr(copied, segment.start - copied));
      marked += opening(segment.color);
      marked += strip_sentinels(text.substr(segment.start, segment.end - segment.start));
      marked += kClose;
      copied = segment.end;
    }
  }
  // Adds the rest after the last segment, or the whole text when there are no ranges.
  marked += strip_sentinels(text.substr(copied));
  return resolve(md_to_tex(marked));
}

}  // namespace veltrani::documents::latex_export
