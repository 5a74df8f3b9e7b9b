/*
 * Compiles a glob into RE2 expressions and tests relative paths against them. create splits the
 * brace groups with expand_braces, glob_to_regex translates each alternative, and matches accepts
 * a path at the first expression that fits. The caps on count and on total bytes are checked while
 * alternatives are being added, so an oversized glob stops early instead of being built in full.
 */
#include "tools/fs/glob.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace veltrani::tools {
namespace {

// The alternatives gathered so far, and which cap stopped them.
struct Expansion {
  enum class Over { Nothing, Count, Bytes };
  std::vector<std::string> alternatives;
  std::size_t bytes = 0;
  Over over = Over::Nothing;

  bool add(std::string alternative) {
    bytes += alternative.size();
    alternatives.push_back(std::move(alternative));
    // The test follows the push: the 1024th alternative passes and the 1025th is stored but
    // returns false, so a caller must discard the list on failure.
    if (alternatives.size() > kMaxGlobAlternatives) {
      over = Over::Count;
    } else if (bytes > kMaxGlobExpansionBytes) {
      over = Over::Bytes;
    }
    return over == Over::Nothing;
  }
};

// Appends the expansions of `pattern`; false once past a cap.
bool expand(std::string_view pattern, Expansion& out) {
  std::size_t open = pattern.find('{');
  // The recursion ends here, with no group left to open or a brace as the last character.
  if (open == std::string_view::npos || open + 1 == pattern.size()) return out.add(std::string(pattern));
  std::size_t depth = 0;
  std::size_t close = std::string_view::npos;
  // Looks for the brace that closes the first one. In "{a,{b,c}}d" the depth runs 1, 2, 1, 0, so
  // close is 8, the second closing brace.
  for (std::size_t i = open; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      ++depth;
    } else if (pattern[i] == '}' && --depth == 0) {
      close = i;
      break;
    }
  }
  // An opening brace without its partner keeps the whole rest literal, later groups included:
  // "{a{b,c}" stays one alternative.
  if (close == std::string_view::npos) return out.add(std::string(pattern));
  std::string_view prefix = pattern.substr(0, open);
  std::string_view body = pattern.substr(open + 1, close - open - 1);
  std::string_view suffix = pattern.substr(close + 1);
  if (body.find('{') == std::string_view::npos) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t comma = body.find(',', pos);
      std::string_view alt = body.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      std::string next;
      next.reserve(prefix.size() + alt.size() + suffix.size());
      next.append(prefix).append(alt).append(suffix);
      // The joined text is expanded again because the suffix may hold more groups: "{a,b}{c,d}"
      // first gives "a{c,d}", hence "ac" and "ad", then "bc" and "bd".
      if (!expand(next, out)) return false;
      // Leaving after the last piece, not before it, keeps an empty one: "a{b,}" gives "ab" and
      // "a".
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    return true;
  }
  // A nested group stays literal; later groups still expand. Each tail
  // ends up inside a longer alternative, so tails past a cap are too.
  Expansion tails;
  if (!expand(suffix, tails)) {
    out.over = tails.over;
    return false;
  }
  for (const auto& tail : tails.alternatives) {
    // The doubled braces in the format print the group's own braces back: "{a,{b,c}}.{x,y}" gives
    // "{a,{b,c}}.x" and "{a,{b,c}}.y".
    if (!out.add(fmt::format("{}{{{}}}{}", prefix, body, tail))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view glob) {
  Expansion out;
  if (!expand(glob, out)) {
    if (out.over == Expansion::Over::Count) {
      return std::unexpected(fmt::format(
          "glob too complex: {} expands to more than {} alternatives; use fewer brace groups", glob,
          kMaxGlobAlternatives));
    }
    return std::unexpected(fmt::format(
        "glob too complex: {} expands to more than {} bytes of patterns; use fewer brace groups or a shorter glob",
        glob, kMaxGlobExpansionBytes));
  }
  return std::move(out.alternatives);
}

std::string glob_to_regex(std::string_view alt) {
  std::string out = "^";
  if (!alt.empty() && alt.front() == '/') {
    alt.remove_prefix(1);
  } else if (alt.find('/') != std::string_view::npos && !alt.starts_with("**")) {
    out += "(?:[^/]+/)*";
  }
  for (std::size_t i = 0; i < alt.size();) {
    if (alt.substr(i, 3) == "**/") {
      out += "(?:[^/]+/)*";
      i += 3;
    } else if (alt.substr(i, 2) == "**") {
      out += ".*";
      i += 2;
    } else {
      char c = alt[i++];
      switch (c) {
        case '*': out += "[^/]*"; break;
        case '?': out += "[^/]"; break;
        // These mean something to RE2 but nothing in a glob at this stage, so they are escaped to
        // match themselves; braces still here are the ones expansion left literal.
        case '$': case '(': case ')': case '+': case '.': case '[': case '\\':
        case ']': case '^': case '{': case '|': case '}':
          out += '\\';
          out += c;
          break;
        default: out += c;
      }
    }
  }
  out += '$';
  return out;
}

std::expected<GlobMatcher, std::string> GlobMatcher::create(std::string_view glob) {
  auto alternatives = expand_braces(glob);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  RE2::Options options;
  // With logging off, a failed compile shows just through ok() below.
  options.set_log_errors(false);
  GlobMatcher matcher;
  for (const auto& alt : *alternatives) {
    auto re = std::make_shared<const RE2>(glob_to_regex(alt), options);
    if (!re->ok()) continue;
    matcher.patterns_.push_back(CompiledPattern{std::move(re), alt.find('/') == std::string::npos});
  }
  return matcher;
}

bool GlobMatcher::matches(std::string_view path) const {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& p : patterns_) {
    if (RE2::FullMatch(p.name_only ? name : path, *p.expression)) return true;
  }
  return false;
}

}  // namespace veltrani::tools
