/*
 * Turns one event into one line of text and can wrap its level in colour codes. format_line
 * appends the time, level, spans, target, message and fields to a single string and notes where
 * the level stands; coloured cuts the text at those offsets, so it needs the line unchanged.
 * Names, targets and messages pass through append_escaped and values through append_field, which
 * leaves the final line feed as the only raw one.
 */
#include "logging/line.h"

#include "logging/span.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <vector>

namespace veltrani::logging {
namespace {

std::tm utc_tm(TimePoint at) {
  // Flooring rounds towards the past, so times before 1970 still get a non-negative fraction in
  // format_line: -0.25 s becomes second -1 plus 750000 microseconds.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  // gmtime_r fills the caller's struct, so threads can format at the same time without sharing a
  // static buffer.
  gmtime_r(&secs, &tm);
  return tm;
}

// The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
// count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_escaped(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_control(c))
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        else
          out += ch;
    }
  }
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // A backslash forces quotes as well, so an unquoted value never holds one and needs no
    // unescaping.
    if (ch == ' ' || ch == '"' || ch == '=' || ch == '\\' || is_control(c)) return true;
  }
  return false;
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string utc_date(TimePoint at) {
  const std::tm tm = utc_tm(at);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  append_escaped(out, name);
  out += '=';
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (const char ch : value) {
    // Escaped here because append_escaped passes both characters through unchanged.
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else {
      append_escaped(out, std::string_view(&ch, 1));
    }
  }
  out += '"';
}

// "outer{a=1}:inner: ", outermost first; nothing without spans.
void append_spans(std::string& out, const SpanNode* innermost) {
  std::vector<const SpanNode*> chain;
  // The raw pointers stay valid because each node owns its parent, and the caller holds the
  // innermost one.
  for (const SpanNode* n = innermost; n != nullptr; n = n->parent.get()) chain.push_back(n);
  if (chain.empty()) return;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    append_escaped(out, (*it)->name);
    if (!(*it)->fields.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : (*it)->fields) {
        if (!first) out += ' ';
        first = false;
        append_field(out, k, v);
      }
      out += '}';
    }
    out += ':';
  }
  out += ' ';
}

}  // namespace

Line format_line(TimePoint at, const Event& event) {
  const std::tm tm = utc_tm(at);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at - std::chrono::floor<std::chrono::seconds>(at))
          .count();
  Line line;
  std::string& out = line.text;
  out.reserve(64 + event.target.size() + event.message.size());
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  line.level_begin = out.size();
  out += level_text(event.level);
  line.level_end = out.size();
  out += ' ';
  // The temporary shared_ptr lives until the call returns, which keeps the whole chain alive while
  // it is written.
  append_spans(out, current_span().get());
  append_escaped(out, event.target);
  out += ": ";
  append_escaped(out, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    append_field(out, f.name, f.value);
  }
  out += '\n';
  return line;
}

std::string coloured(const Line& line, Level level) {
  std::string_view code;
  switch (level) {
    case Level::Trace: code = "\x1b[35m"; break;
    case Level::Debug: code = "\x1b[34m"; break;
    case Level::Info: code = "\x1b[32m"; break;
    case Level::Warn: code = "\x1b[33m"; break;
    case Level::Error: code = "\x1b[31m"; break;
  }
  std::string out;
  // The codes add nine bytes, five before the level and four after, so the string need not grow.
  out.reserve(line.text.size() + 16);
  out.append(line.text, 0, line.level_begin);
  out += code;
  out.append(line.text, line.level_begin, line.level_end - line.level_begin);
  out += "\x1b[0m";
  out.append(line.text, line.level_end);
  return out;
}

}  // namespace veltrani::logging
