// The diagnostic log's front: every subsystem emits structured events here
// (a level, the emitting component, a message and named fields) and never
// talks to the log's set-up again. Events emitted before `init` (see
// init.h) go nowhere.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// One named field of an event, written as name=value. Values are rendered
// to text when the field is made; types that hold secrets have no formatter,
// so passing one here does not compile (and traits can tell: a Field is not
// constructible from them).
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <typename T>
    requires(!std::convertible_to<T, std::string_view> && fmt::is_formattable<T>::value)
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// An event as a sink receives it.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
};

// Whether an event of this level from this component would be written.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}

// Tests: while one of these lives, every event (of any level) is also
// recorded here, whether or not the log was set up.
class ScopedCapture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // The value of the named field, or empty.
    std::string field(std::string_view name) const;
  };

  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Record> records() const;
};

}  // namespace veltrani::logging
