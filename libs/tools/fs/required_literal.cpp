#include "tools/fs/required_literal.h"

#include <cctype>
#include <algorithm>
#include <optional>

#include "tools/fs/literal_finder.h"

namespace veltrani::tools {
namespace {

constexpr std::size_t kMinLiteral = 3;
constexpr std::size_t kMaxTexts = 8;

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

// The texts of a group whose alternatives are all plain text, as in
// "(or|no)", from just inside its "(" to its ")"; nothing when one of them
// is more than text.
std::optional<std::vector<std::string>> plain_alternatives(std::string_view body) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '|') {
      out.emplace_back();
    } else if (c == '\\') {
      if (i + 1 >= body.size()) return std::nullopt;
      const unsigned char e = static_cast<unsigned char>(body[++i]);
      if (e >= 0x80 || std::isalnum(e)) return std::nullopt;
      out.back() += static_cast<char>(e);
    } else if (std::string_view(".^$()[]{}*+?").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> required_literals(std::string_view re) {
  // Flag groups may switch on case folding for what follows.
  if (re.find("(?") != std::string_view::npos) return {};
  std::vector<std::string> best;
  // Every way the current stretch of text can read, groups of alternatives
  // crossed in; and the plain text since the last of those groups, in case
  // the crossed texts share no byte.
  std::vector<std::string> run(1);
  std::string tail;
  auto consider = [&](std::vector<std::string> texts) {
    const bool usable = texts.size() == 1 || LiteralFinder::shares_a_byte(texts);
    // Longer texts stop less often; among equals, fewer texts.
    if (usable && (best.empty() || shortest_of(texts) > shortest_of(best) ||
                   (shortest_of(texts) == shortest_of(best) && texts.size() < best.size()))) {
      best = std::move(texts);
    }
  };
  auto flush = [&] {
    consider(run);
    consider({tail});
    run.assign(1, std::string());
    tail.clear();
  };
  auto append = [&](std::string_view atom) {
    for (auto& text : run) text += atom;
    tail += atom;
  };
  std::size_t i = 0;
  while (i < re.size()) {
    const char c = re[i];
    std::string atom;
    bool literal = false;
    std::optional<std::vector<std::string>> alternatives;
    std::size_t next = i + 1;
    if (c == '|') return {};
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == ')') return {};
    if (c == '(') {
      auto end = skip_group(re, i);
      if (!end) return {};
      next = *end;
      alternatives = plain_alternatives(re.substr(i + 1, next - i - 2));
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
      if (repeated) append(atom);
      flush();
      // The last repetition touches what follows.
      if (repeated) {
        run.assign(1, atom);
        tail = atom;
      }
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
      append(atom);
    } else if (alternatives && run.size() * alternatives->size() <= kMaxTexts) {
      std::vector<std::string> crossed;
      for (const auto& head : run) {
        for (const auto& alternative : *alternatives) crossed.push_back(head + alternative);
      }
      run = std::move(crossed);
      consider({tail});
      tail.clear();
    } else {
      flush();
    }
    i = next;
  }
  flush();
  return shortest_of(best) >= kMinLiteral ? best : std::vector<std::string>();
}

}  // namespace veltrani::tools
