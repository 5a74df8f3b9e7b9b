#include "agents/prose.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace veltrani::agents::prose {
namespace {

// LaTeX commands that begin with n or t: their backslash is not an escape.
constexpr std::array<std::string_view, 61> kKeptCommands = {
    "natural",  "nabla",    "ncong",     "ne",         "nearrow",     "neg",          "neq",       "newcommand",
    "newline",  "nexists",  "ngeq",      "ngtr",       "ni",          "nleftarrow",   "nleq",      "nless",
    "nmid",     "noindent", "nolimits",  "nonumber",   "not",         "notin",        "nparallel", "nprec",
    "nRightarrow", "nrightarrow", "nsim", "nsubseteq", "nsucc",       "nsupseteq",    "nu",        "nwarrow",
    "tan",      "tanh",     "tau",       "tbinom",     "text",        "textbf",       "textcolor", "textit",
    "textnormal", "textrm", "textsf",    "textstyle",  "textsubscript", "textsuperscript", "texttt", "tfrac",
    "therefore", "theta",   "thicksim",  "tilde",      "times",       "tiny",         "to",        "top",
    "triangle", "triangledown", "triangleleft", "triangleq", "triangleright",
};

bool is_kept_command(std::string_view name) {
  return std::find(kKeptCommands.begin(), kKeptCommands.end(), name) != kKeptCommands.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Byte length of the character that starts at `pos` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  core::utf8::decode_next(s, next);
  return next - pos;
}

bool white_at(std::string_view s, std::size_t pos) {
  std::size_t next = pos;
  const auto c = core::utf8::decode_next(s, next);
  return c && core::utf8::is_white_space(*c);
}

// Whether the character that ends just before `pos` is white space.
bool white_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t next = start;
  const auto c = core::utf8::decode_next(s, next);
  return c && next == pos && core::utf8::is_white_space(*c);
}

// The closing dollar of an inline span opened at `open`: not after white
// space, not before a digit; a backslash skips the character after it.
std::size_t closing_dollar(std::string_view s, std::size_t open) {
  std::size_t k = open + 1;
  while (k < s.size()) {
    if (s[k] == '\\') {
      k += 1;
      if (k < s.size()) k += char_len(s, k);
      continue;
    }
    if (s[k] == '$' && !white_before(s, k) && (k + 1 == s.size() || !is_ascii_digit(s[k + 1]))) return k;
    k += char_len(s, k);
  }
  return std::string_view::npos;
}

class Healer {
 public:
  explicit Healer(std::string_view s) : s_(s) { out_.reserve(s.size()); }

  std::optional<std::string> run() {
    while (i_ < s_.size()) step();
    if (!changed_) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Copies s_[i_, end) unchanged and moves past it.
  void copy_to(std::size_t end) {
    out_.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  // Copies through the first `closer` found at or after `from`, or only the
  // `opener_len` opening bytes when there is none.
  void span(std::size_t opener_len, std::string_view closer, std::size_t from) {
    const std::size_t j = find_closer(closer, from);
    copy_to(j == std::string_view::npos ? i_ + opener_len : j + closer.size());
  }

  // s_.find(closer, from), without searching again where an earlier search
  // for the same closer already reached the end: a model that repeats an
  // unclosed opener up to its token limit would otherwise cost time
  // quadratic in the text.
  std::size_t find_closer(std::string_view closer, std::size_t from) {
    for (const auto& [text, missing_from] : missing_) {
      if (text == closer && from >= missing_from) return std::string_view::npos;
    }
    const std::size_t j = s_.find(closer, from);
    if (j == std::string_view::npos) missing_.emplace_back(closer, from);
    return j;
  }

  void step() {
    const char c = s_[i_];
    if (c == '$') return dollar();
    if (c == '`') return backticks();
    if (c == '\\') return backslash();
    copy_to(i_ + 1);
  }

  void dollar() {
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '$') return span(2, "$$", i_ + 2);
    if (i_ + 1 == s_.size() || white_at(s_, i_ + 1)) return copy_to(i_ + 1);
    // A later dollar is a step of the walk that found no closer (a dollar
    // is never the inside of a character), so that walk would find none from
    // it either.
    if (i_ > no_closing_dollar_after_) return copy_to(i_ + 1);
    const std::size_t close = closing_dollar(s_, i_);
    if (close == std::string_view::npos) no_closing_dollar_after_ = i_;
    copy_to(close == std::string_view::npos ? i_ + 1 : close + 1);
  }

  void backticks() {
    std::size_t run = 0;
    while (i_ + run < s_.size() && s_[i_ + run] == '`') ++run;
    // A fence of three or more protects nothing: the text between fences
    // is prose like any other.
    if (run >= 3) return copy_to(i_ + run);
    span(run, s_.substr(i_, run), i_ + run);
  }

  void backslash() {
    if (i_ + 1 == s_.size()) return copy_to(i_ + 1);
    const char next = s_[i_ + 1];
    switch (next) {
      case '$':
      case '\\':
        return copy_to(i_ + 2);
      case '(':
        return span(2, "\\)", i_ + 2);
      case '[':
        return span(2, "\\]", i_ + 2);
      case 'n':
      case 't': {
        std::size_t end = i_ + 1;
        while (end < s_.size() && is_ascii_letter(s_[end])) ++end;
        if (is_kept_command(s_.substr(i_ + 1, end - i_ - 1))) return copy_to(i_ + 1);
        out_.push_back(next == 'n' ? '\n' : ' ');
        changed_ = true;
        i_ += 2;
        return;
      }
      case 'r':
        if (s_.substr(i_ + 2, 2) == "\\n") {
          out_.push_back('\n');
          changed_ = true;
          i_ += 4;
          return;
        }
        return copy_to(i_ + 1);
      default:
        return copy_to(i_ + 1);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  bool changed_ = false;
  // Closers known to be absent from a position to the end.
  std::vector<std::pair<std::string_view, std::size_t>> missing_;
  std::size_t no_closing_dollar_after_ = std::string_view::npos;
};

bool heal_each_object(core::Json& parent, std::string_view array_key, std::initializer_list<std::string_view> keys) {
  const auto it = parent.find(array_key);
  if (it == parent.end() || !it->is_array()) return false;
  bool changed = false;
  for (auto& element : *it) {
    if (!element.is_object()) continue;
    for (const auto key : keys) changed |= heal_str_at(element, key);
  }
  return changed;
}

bool heal_fields(core::Json& object, std::initializer_list<std::string_view> keys) {
  bool changed = false;
  for (const auto key : keys) changed |= heal_str_at(object, key);
  return changed;
}

}  // namespace

std::optional<std::string> heal_prose(std::string_view text) {
  if (text.find('\\') == std::string_view::npos || text.find('\n') != std::string_view::npos) return std::nullopt;
  return Healer(text).run();
}

bool heal_str_at(core::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  if (it == object.end()) return false;
  const auto heal_one = [](core::Json& value) {
    if (!value.is_string()) return false;
    auto healed = heal_prose(value.get_ref<const std::string&>());
    if (!healed) return false;
    value = std::move(*healed);
    return true;
  };
  if (it->is_array()) {
    bool changed = false;
    for (auto& element : *it) changed |= heal_one(element);
    return changed;
  }
  return heal_one(*it);
}

bool heal_tool_arguments(std::string_view tool_name, core::Json& arguments) {
  if (!arguments.is_object()) return false;
  const auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), tool_name) != names.end();
  };
  if (is({"quiz", "probe", "recall", "explain", "ask_user_question"})) {
    bool changed = heal_fields(arguments, {"question", "details", "explanation", "correctAnswer"});
    return heal_each_object(arguments, "options", {"label", "description", "value"}) || changed;
  }
  if (tool_name == "problem") return heal_fields(arguments, {"statement", "modelSolution"});
  if (tool_name == "conclude") return heal_fields(arguments, {"verdict"});
  if (tool_name == "plan_init") return heal_fields(arguments, {"mermaid"});
  if (tool_name == "send_to_user") return heal_fields(arguments, {"message"});
  if (tool_name == "open_response") return heal_fields(arguments, {"prompt", "modelAnswer"});
  if (tool_name == "grade_response") {
    bool changed = heal_fields(arguments, {"summary"});
    return heal_each_object(arguments, "criteria", {"feedback"}) || changed;
  }
  if (tool_name == "probe_done") {
    const auto it = arguments.find("assessment");
    if (it == arguments.end() || !it->is_object()) return false;
    bool changed = heal_fields(*it, {"summary"});
    return heal_each_object(*it, "strands", {"strand", "assessment"}) || changed;
  }
  return false;
}

}  // namespace veltrani::agents::prose
