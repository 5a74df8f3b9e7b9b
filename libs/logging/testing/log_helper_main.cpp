// Drives the log's process-wide set-up for logging_test:
//   logging_helper <server|desktop> <logs folder | -> [twice]
// then emits one event per level and one through spdlog's default logger.
#include <spdlog/spdlog.h>

#include <cstring>
#include <optional>

#include "logging/init.h"
#include "logging/log.h"

namespace lg = veltrani::logging;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool server = std::strcmp(argv[1], "server") == 0;
  std::optional<std::filesystem::path> dir;
  if (std::strcmp(argv[2], "-") != 0) dir = argv[2];
  lg::LogGuard guard = lg::init(dir, server);
  if (argc > 3 && std::strcmp(argv[3], "twice") == 0) lg::LogGuard second = lg::init(dir, server);

  lg::trace("helper", "event at trace");
  lg::debug("helper", "event at debug");
  lg::info("helper", "event at info", {{"n", 1}});
  lg::warn("helper", "event at warn");
  lg::error("helper", "event at error");
  spdlog::info("event through spdlog");
  return 0;
}
