// The level filter: which events are written, decided by the event's level
// and its target (the emitting component's module path, e.g.
// "store::settings"). One filter applies to the console and the file alike.
//
// Directive syntax, comma-separated, case-insensitive levels:
//   "debug"                  every target at debug and more severe
//   "store=trace"            targets starting with "store" at trace
//   "store::jsonio=off"      nothing from that target
//   "store::jsonio"          a bare target means trace
// The most specific (longest) matching target wins; a list without a bare
// level keeps the other targets at "info". Levels: trace, debug, info, warn
// (warning), error (err, critical), off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace veltrani::logging {

class Filter {
 public:
  // A filter that lets through `level` and more severe events everywhere.
  explicit Filter(Level level);

  // Parses a directive list; none when it is empty (after trimming) or any
  // directive does not parse.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level that some target lets through, or none when the
  // filter lets nothing through.
  std::optional<Level> most_verbose() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> min;  // none: off
  };
  Filter() = default;

  std::optional<Level> default_min_ = Level::Info;
  std::vector<Directive> directives_;  // longest target first
};

// Built from the environment: VELTRANI_LOG, else SPDLOG_LEVEL (the
// conventional variable of the logging library we use), each trimmed and
// passed over silently when empty or invalid; else "info".
Filter env_filter();

}  // namespace veltrani::logging
