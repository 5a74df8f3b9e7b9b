#include "tools/fs/required_literal.h"

#include <cctype>
#include <optional>

namespace veltrani::tools {
namespace {

constexpr std::size_t kMinLiteral = 3;

// The index just past the class that starts at `i` ("[").
std::optional<std::size_t> skip_class(std::string_view re, std::size_t i) {
  ++i;
  if (i < re.size() && re[i] == '^') ++i;
  if (i < re.size() && re[i] == ']') ++i;  // a leading "]" is a member
  while (i < re.size()) {
    if (re[i] == '\\') {
      i += 2;
    } else if (re.substr(i, 2) == "[:") {
      std::size_t end = re.find(":]", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (re[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// The index just past the group that starts at `i` ("(").
std::optional<std::size_t> skip_group(std::string_view re, std::size_t i) {
  std::size_t depth = 0;
  while (i < re.size()) {
    char c = re[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      auto end = skip_class(re, i);
      if (!end) return std::nullopt;
      i = *end;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return std::nullopt;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

std::string required_literal(std::string_view re) {
  // Flag groups may switch on case folding for what follows.
  if (re.find("(?") != std::string_view::npos) return {};
  std::string best;
  std::string run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  std::size_t i = 0;
  while (i < re.size()) {
    const char c = re[i];
    std::string atom;
    bool literal = false;
    std::size_t next = i + 1;
    if (c == '|') return {};
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == ')') return {};
    if (c == '(') {
      auto end = skip_group(re, i);
      if (!end) return {};
      next = *end;
    } else if (c == '[') {
      auto end = skip_class(re, i);
      if (!end) return {};
      next = *end;
    } else if (c == '\\') {
      if (i + 1 >= re.size()) return {};
      const unsigned char e = static_cast<unsigned char>(re[i + 1]);
      next = i + 2;
      if (e < 0x80 && !std::isalnum(e)) {
        atom = static_cast<char>(e);
        literal = true;
      } else if (std::string_view("dDwWsSbB").find(static_cast<char>(e)) == std::string_view::npos) {
        return {};  // \x, \p, \Q, octal and the like
      }
    } else if (c == '.' || c == '^' || c == '$') {
      // not a literal
    } else {
      next = std::min(re.size(), i + utf8_length(static_cast<unsigned char>(c)));
      atom = std::string(re.substr(i, next - i));
      literal = true;
    }
    // A quantifier after the atom: "?", "*" and "{" may leave it out; "+"
    // keeps it at least once.
    if (next < re.size() && (re[next] == '?' || re[next] == '*' || re[next] == '{' || re[next] == '+')) {
      const bool repeated = re[next] == '+' && literal;
      if (repeated) run += atom;
      flush();
      // The last repetition touches what follows.
      if (repeated) run = atom;
      if (re[next] == '{') {
        std::size_t end = re.find('}', next);
        if (end == std::string_view::npos) return {};
        next = end + 1;
      } else {
        ++next;
      }
      if (next < re.size() && re[next] == '?') ++next;  // lazy form
      if (next < re.size() && (re[next] == '*' || re[next] == '+' || re[next] == '?' || re[next] == '{')) return {};
    } else if (literal) {
      run += atom;
    } else {
      flush();
    }
    i = next;
  }
  flush();
  return best.size() >= kMinLiteral ? best : std::string();
}

}  // namespace veltrani::tools
