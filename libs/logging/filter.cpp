/*
 * Turns a directive list into a table of target prefixes and decides from it whether an event
 * passes. parse() orders the table so that enabled() can stop at the first prefix that matches and
 * otherwise use the default level. An empty optional level means "off" in both places.
 * env_filter() takes the first variable that parses.
 */
#include "logging/filter.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/utf8.h"

namespace veltrani::logging {
namespace {

std::string_view trim(std::string_view s) { return core::utf8::trim(s); }

// Folds ASCII letters only, so the locale has no influence.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Outer optional: whether the word is a level at all; inner: none for "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  struct Name {
    std::string_view name;
    std::optional<Level> level;
  };
  static constexpr std::array<Name, 9> kNames{{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"warning", Level::Warn},
      {"error", Level::Error},
      {"err", Level::Error},
      {"critical", Level::Error},
      {"off", std::nullopt},
  }};
  // For "off" the returned level is itself an empty optional, which gives a filled outer and an
  // empty inner one.
  for (const auto& n : kNames)
    if (iequals(word, n.name)) return n.level;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

Filter::Filter(Level level) : default_min_(level) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  Filter f;
  bool saw_default = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Empty items are skipped, so "info,,warn" parses; a list of commas alone is refused after the
    // loop.
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried first, so a bare "debug" sets the default and cannot name a target.
        if (auto level = parse_level(item)) {
          f.default_min_ = *level;
          saw_default = true;
        } else if (valid_target(item)) {
          f.directives_.push_back({std::string(item), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        // Splits at the first '=' only: "a=b=debug" fails because "b=debug" is not a level.
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!saw_default && f.directives_.empty()) return std::nullopt;
  // Later directives for the same target override earlier ones.
  std::ranges::reverse(f.directives_);
  // The sort must be stable to keep the reversed order among equal lengths.
  // "store=debug,store=error" ends with error first, which is the one enabled() finds.
  std::ranges::stable_sort(f.directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The first match is final, even when it is off. The prefix is plain text, so "store" also
  // covers "storefront".
  for (const auto& d : directives_)
    if (target.starts_with(d.target)) return d.min && level >= *d.min;
  return default_min_ && level >= *default_min_;
}

// Directives that are off are passed over: "warn,store=debug" gives debug, and "off" alone gives
// none.
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> most = default_min_;
  for (const auto& d : directives_)
    if (d.min && (!most || *d.min < *most)) most = d.min;
  return most;
}

Filter env_filter() {
  for (const char* name : {"VELTRANI_LOG", "SPDLOG_LEVEL"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (auto f = Filter::parse(value)) return *std::move(f);
  }
  return Filter(Level::Info);
}

}  // namespace veltrani::logging
