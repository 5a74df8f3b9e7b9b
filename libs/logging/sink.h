// The process-wide event sink that `init` installs (once). Until then no
// sink is installed and events go nowhere.
#pragma once

#include <string_view>

#include "logging/log.h"

namespace veltrani::logging {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// The installed sink, or null. Installing succeeds only once per process;
// a second call returns false and leaves the first sink in place.
Sink* installed_sink();
bool install_sink(Sink* sink);

}  // namespace veltrani::logging
