#include "documents/annotate/segments.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/utf8.h"

namespace veltrani::documents::annotate {
namespace {

constexpr std::size_t npos = std::string_view::npos;

struct Span {
  std::size_t start;
  std::size_t end;
};

bool at(std::string_view text, std::size_t pos, std::string_view s) { return text.substr(pos).starts_with(s); }

// The next occurrence of a closing delimiter at or after a start, with or
// without "\" stepping over the byte after it. The scan asks for one
// delimiter from starts that mostly grow; an answer found from an earlier
// start holds for any later start up to it (a start never follows a "\",
// so both searches pass through it alike), and a miss holds for every later
// start. Each delimiter's searches thus cover the text about once.
class Finder {
 public:
  Finder(std::string_view text, std::string needle, bool skip_escapes)
      : text_(text), needle_(std::move(needle)), skip_(skip_escapes) {}

  std::size_t from(std::size_t start) {
    if (asked_ != npos && start >= asked_ && (found_ == npos || found_ >= start)) return found_;
    asked_ = start;
    found_ = search(start);
    return found_;
  }

 private:
  std::size_t search(std::size_t i) const {
    if (!skip_) return text_.find(needle_, i);
    const char first = needle_[0];
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '\\') {
        i += 2;
      } else if (c == first && at(text_, i, needle_)) {
        return i;
      } else {
        ++i;
      }
    }
    return npos;
  }

  std::string_view text_;
  std::string needle_;
  bool skip_;
  std::size_t asked_ = npos;
  std::size_t found_ = npos;
};

constexpr std::string_view kCommands[] = {"unit", "qty", "num", "ang", "ce", "SI", "si", "pu"};

// Pass 1: the protected spans, sorted and disjoint.
class SpanScanner {
 public:
  explicit SpanScanner(std::string_view text) : t_(text) {}

  std::vector<Span> scan() {
    // The bytes that can open a span; everything else is passed over.
    static constexpr auto opens = [] {
      std::array<bool, 256> table{};
      for (unsigned char c : std::string_view("\\$`*_~![<")) table[c] = true;
      return table;
    }();
    std::vector<Span> spans;
    std::size_t pos = 0;
    while (pos < t_.size()) {
      if (!opens[static_cast<unsigned char>(t_[pos])]) {
        ++pos;
        continue;
      }
      std::size_t end = span_at(pos);
      if (end != npos) {
        spans.push_back({pos, end});
        pos = end;
      } else {
        ++pos;
      }
    }
    return spans;
  }

 private:
  std::size_t left(std::size_t pos) const { return t_.size() - pos; }

  // The end of the span that starts at `pos`, or npos: the first opening
  // that matches decides (a listed command without its braces falls back
  // to an escape).
  std::size_t span_at(std::size_t pos) {
    const char c = t_[pos];
    switch (c) {
      case '\\': {
        if (left(pos) >= 4 && (at(t_, pos, "\\(") || at(t_, pos, "\\["))) {
          Finder& f = t_[pos + 1] == '(' ? close_paren_math_ : close_bracket_math_;
          std::size_t close = f.from(pos + 2);
          return close == npos ? npos : close + 2;
        }
        if (std::size_t end = command_end(pos); end != npos) return end;
        if (pos + 1 >= t_.size()) return pos + 1;
        std::size_t next = pos + 1;
        core::utf8::decode_next(t_, next);
        return next;
      }
      case '$': {
        if (left(pos) >= 4 && at(t_, pos, "$$")) {
          std::size_t close = double_dollar_.from(pos + 2);
          return close == npos ? npos : close + 2;
        }
        std::size_t close = dollar_.from(pos + 1);
        return close == npos ? npos : close + 1;
      }
      case '`':
        return code_end(pos);
      case '*':
      case '_':
      case '~': {
        if (left(pos) >= 4 && t_[pos + 1] == c) {
          Finder& f = c == '*' ? double_star_ : c == '_' ? double_underscore_ : double_tilde_;
          std::size_t close = f.from(pos + 2);
          return close == npos ? npos : close + 2;
        }
        if (c == '~') return npos;
        Finder& f = c == '*' ? star_ : underscore_;
        std::size_t close = f.from(pos + 1);
        return close == npos ? npos : close + 1;
      }
      case '!':
      case '[': {
        std::size_t body;
        if (c == '!') {
          if (left(pos) < 4 || t_[pos + 1] != '[') return npos;
          body = pos + 2;
        } else {
          if (left(pos) < 3) return npos;
          body = pos + 1;
        }
        std::size_t middle = link_middle_.from(body);
        if (middle == npos) return npos;
        std::size_t close = paren_.from(middle + 2);
        return close == npos ? npos : close + 1;
      }
      case '<': {
        if (!at(t_, pos, "<http")) return npos;
        std::size_t close = angle_.from(pos + 5);
        return close == npos ? npos : close + 1;
      }
      default:
        return npos;
    }
  }

  // The end of the code span opened by the backticks from `pos` to the end
  // of their run: after the next N backticks, where N counts from `pos`.
  // The next N backticks open the first later run at least N long. Runs
  // are listed once, with the longest run after each, so a run the scan
  // walks through byte by byte costs one step per byte.
  std::size_t code_end(std::size_t pos) {
    if (runs_.empty()) {
      for (std::size_t i = t_.find('`'); i != npos; i = t_.find('`', i)) {
        std::size_t end = t_.find_first_not_of('`', i);
        if (end == npos) end = t_.size();
        runs_.push_back({i, end});
        i = end;
      }
      longest_after_.assign(runs_.size() + 1, 0);
      for (std::size_t r = runs_.size(); r-- > 0;) {
        longest_after_[r] = std::max(longest_after_[r + 1], runs_[r].end - runs_[r].start);
      }
    }
    auto it = std::upper_bound(runs_.begin(), runs_.end(), pos, [](std::size_t p, const Span& r) { return p < r.start; });
    const std::size_t r = static_cast<std::size_t>(it - runs_.begin()) - 1;
    const std::size_t n = runs_[r].end - pos;
    if (n > longest_after_[r + 1]) return npos;
    for (std::size_t j = r + 1;; ++j) {
      if (runs_[j].end - runs_[j].start >= n) return runs_[j].start + n;
    }
  }

  // "\name[opt]{...}{...}" for a listed name, or npos when it is not one or
  // lacks a complete brace group.
  std::size_t command_end(std::size_t pos) {
    std::size_t q = pos + 1;
    while (q < t_.size() && ((t_[q] >= 'a' && t_[q] <= 'z') || (t_[q] >= 'A' && t_[q] <= 'Z'))) ++q;
    std::string_view name = t_.substr(pos + 1, q - pos - 1);
    if (std::find(std::begin(kCommands), std::end(kCommands), name) == std::end(kCommands)) return npos;
    if (q < t_.size() && t_[q] == '[') {
      std::size_t close = bracket_.from(q + 1);
      if (close == npos) return npos;
      q = close + 1;
    }
    if (q >= t_.size() || t_[q] != '{') return npos;
    while (q < t_.size() && t_[q] == '{') {
      std::size_t close = brace_match(q);
      if (close == npos) return npos;
      q = close + 1;
    }
    return q;
  }

  // The "}" closing the group opened at `open`, braces nested and "\"
  // stepping over the next byte. Groups are short, so each is scanned on
  // its own; should many unclosed ones make those scans long, every brace
  // of the text is matched in one pass instead. (A group never opens right
  // after a "\", so a scan from it passes the same bytes as a scan of the
  // whole text.)
  std::size_t brace_match(std::size_t open) {
    if (brace_opens_.empty() && brace_scanned_bytes_ <= 4 * t_.size()) {
      std::size_t depth = 0;
      for (std::size_t i = open; i < t_.size(); ++i) {
        const char c = t_[i];
        if (c == '\\') {
          ++i;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}' && --depth == 0) {
          brace_scanned_bytes_ += i - open;
          return i;
        }
      }
      brace_scanned_bytes_ += t_.size() - open;
      return npos;
    }
    if (brace_opens_.empty()) match_all_braces();
    auto it = std::lower_bound(brace_opens_.begin(), brace_opens_.end(), open);
    if (it == brace_opens_.end() || *it != open) return npos;
    return brace_closes_[static_cast<std::size_t>(it - brace_opens_.begin())];
  }

  void match_all_braces() {
    std::vector<std::size_t> stack;  // indexes into brace_opens_
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const char c = t_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '{') {
        stack.push_back(brace_opens_.size());
        brace_opens_.push_back(i);
        brace_closes_.push_back(npos);
      } else if (c == '}' && !stack.empty()) {
        brace_closes_[stack.back()] = i;
        stack.pop_back();
      }
    }
    // A text with no "{" at all never gets here: a group opens with one.
  }

  std::string_view t_;
  Finder close_paren_math_{t_, "\\)", false};
  Finder close_bracket_math_{t_, "\\]", false};
  Finder double_dollar_{t_, "$$", true};
  Finder dollar_{t_, "$", true};
  Finder double_star_{t_, "**", true};
  Finder double_underscore_{t_, "__", true};
  Finder double_tilde_{t_, "~~", true};
  Finder star_{t_, "*", true};
  Finder underscore_{t_, "_", true};
  Finder link_middle_{t_, "](", true};
  Finder paren_{t_, ")", false};
  Finder angle_{t_, ">", false};
  Finder bracket_{t_, "]", false};
  std::vector<Span> runs_;                 // maximal runs of backticks
  std::vector<std::size_t> longest_after_;  // [r]: the longest run from r on
  std::size_t brace_scanned_bytes_ = 0;
  std::vector<std::size_t> brace_opens_;   // every "{" in text order, once matched
  std::vector<std::size_t> brace_closes_;  // the "}" closing each, or npos
};

// Pass 2: each range widened over the spans it cuts, then sorted and merged.
std::vector<Highlight> widen_and_merge(std::string_view text, std::span<const Highlight> highlights,
                                       const std::vector<Span>& spans) {
  // The last span that starts before `pos`, when it reaches past `pos`.
  auto crossing = [&](std::size_t pos) -> const Span* {
    auto it = std::lower_bound(spans.begin(), spans.end(), pos, [](const Span& s, std::size_t p) { return s.start < p; });
    if (it == spans.begin()) return nullptr;
    --it;
    return it->end > pos ? &*it : nullptr;
  };
  std::vector<Highlight> widened;
  widened.reserve(highlights.size());
  for (Highlight h : highlights) {
    h.end = std::min(h.end, text.size());
    h.start = std::min(h.start, h.end);
    while (!core::utf8::is_char_boundary(text, h.start)) --h.start;
    while (!core::utf8::is_char_boundary(text, h.end)) ++h.end;
    // Spans are disjoint, so the ones that cross either end are all there
    // is to take in: the widened ends are span ends, which no other span
    // crosses.
    const Span* a = crossing(h.start);
    const Span* b = crossing(h.end);
    // A span that starts inside the range and ends past it crosses the end.
    if (a) {
      h.start = a->start;
      h.end = std::max(h.end, a->end);
    }
    if (b) {
      h.start = std::min(h.start, b->start);
      h.end = std::max(h.end, b->end);
    }
    widened.push_back(h);
  }
  std::stable_sort(widened.begin(), widened.end(), [](const Highlight& x, const Highlight& y) { return x.start < y.start; });
  std::vector<Highlight> merged;
  for (const auto& h : widened) {
    if (!merged.empty() && h.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, h.end);
    } else {
      merged.push_back(h);
    }
  }
  return merged;
}

struct Line {
  std::size_t start;
  std::size_t end;  // the content's end, line breaks excluded
  bool markable;
};

// White space trimmed from the start, without decoding when the text
// starts with a visible ASCII character (most lines do).
std::string_view trim_lead(std::string_view s) {
  if (!s.empty() && s[0] > ' ' && static_cast<unsigned char>(s[0]) < 0x80) return s;
  return core::utf8::trim_start(s);
}

bool is_delimiter_row(std::string_view s) {
  if (!s.starts_with('|') || s.find('-') == npos) return false;
  return s.find_first_not_of("|-: ") == npos;
}

// Pass 3: the lines and which of them may be marked.
std::vector<Line> classify_lines(std::string_view text) {
  std::vector<Line> lines;
  std::string_view fence;  // the closing delimiter of the open block, if any
  bool fence_anywhere = false;  // "$$" and "\]" close anywhere in a line
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = nl == npos ? text.size() : nl + 1;
    std::size_t end = next;
    while (end > pos && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    std::string_view content = text.substr(pos, end - pos);
    std::string_view s = trim_lead(content);
    bool markable = false;
    if (!fence.empty()) {
      if (s.starts_with(fence) || (fence_anywhere && s.find(fence) != npos)) fence = {};
    } else if (s.starts_with("```") || s.starts_with("~~~")) {
      fence = s.substr(0, 3);
      fence_anywhere = false;
    } else if (s.starts_with("$$") || s.starts_with("\\[")) {
      std::string_view close = s.starts_with("$$") ? "$$" : "\\]";
      if (s.substr(2).find(close) == npos) {
        fence = close;
        fence_anywhere = true;
      }
    } else {
      const bool rule_like = !s.empty() && (s[0] == '-' || s[0] == '*' || s[0] == '_');
      markable = !(rule_like && is_rule(s)) && !is_delimiter_row(s);
    }
    lines.push_back({pos, end, markable});
    pos = next;
  }
  return lines;
}

// The length of a line's block prefix: indentation, quote markers, then a
// heading's hashes and space, a bullet, or an item number.
std::size_t block_prefix(std::string_view line) {
  std::string_view s = trim_lead(line);
  while (s.starts_with('>')) s = trim_lead(s.substr(1));
  std::size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 6 && hashes < s.size() && s[hashes] == ' ') {
    s.remove_prefix(hashes + 1);
  } else if (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ ")) {
    s.remove_prefix(2);
  } else {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits > 0 && (s.substr(digits).starts_with(". ") || s.substr(digits).starts_with(") "))) {
      s.remove_prefix(digits + 2);
    }
  }
  return line.size() - s.size();
}

// Appends [start, end) of `text` trimmed of white space, when anything is left.
void push_trimmed(std::vector<Highlight>& out, std::string_view text, std::size_t start, std::size_t end,
                  store::HighlightColor color) {
  std::string_view piece = text.substr(start, end - start);
  std::string_view trimmed = core::utf8::trim(piece);
  if (trimmed.empty()) return;
  std::size_t s = start + static_cast<std::size_t>(trimmed.data() - piece.data());
  out.push_back({s, s + trimmed.size(), color});
}

}  // namespace

bool is_rule(std::string_view line) {
  char first = 0;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    auto c = core::utf8::decode_next(line, pos);
    if (c && core::utf8::is_white_space(*c)) continue;
    if (!c || (*c != '-' && *c != '*' && *c != '_')) return false;
    if (first == 0) first = static_cast<char>(*c);
    if (*c != static_cast<char32_t>(first)) return false;
    ++count;
  }
  return count > 2;
}

std::vector<Highlight> segments(std::string_view text, std::span<const Highlight> highlights) {
  std::vector<Highlight> out;
  if (text.empty() || highlights.empty()) return out;
  const auto spans = SpanScanner(text).scan();
  const auto merged = widen_and_merge(text, highlights, spans);
  const auto lines = classify_lines(text);
  for (const auto& h : merged) {
    // The first line whose content ends after the highlight's start.
    auto it = std::lower_bound(lines.begin(), lines.end(), h.start, [](const Line& l, std::size_t p) { return l.end <= p; });
    for (; it != lines.end() && it->start < h.end; ++it) {
      if (!it->markable || it->end <= h.start) continue;
      std::string_view line = text.substr(it->start, it->end - it->start);
      std::size_t from = std::max(it->start + block_prefix(line), h.start);
      std::size_t to = std::min(it->end, h.end);
      if (from >= to) continue;
      if (!trim_lead(line).starts_with('|')) {
        push_trimmed(out, text, from, to, h.color);
        continue;
      }
      std::size_t cell = from;
      for (std::size_t bar = text.find('|', from); bar != npos && bar < to; bar = text.find('|', bar + 1)) {
        push_trimmed(out, text, cell, bar, h.color);
        cell = bar + 1;
      }
      push_trimmed(out, text, cell, to, h.color);
    }
  }
  return out;
}

}  // namespace veltrani::documents::annotate
