// Remote: the remote-access bundle the core keeps for its whole life: the
// device tokens, the failed-authentication limiter and the version text the
// hello route reports.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/remote/devices.h"
#include "api/remote/ratelimit.h"

namespace veltrani::api {

struct Remote {
  std::shared_ptr<DeviceStore> device_store;
  FailureLimiter limiter;
  std::string version;

  // Touches no file.
  static std::shared_ptr<Remote> create(const std::filesystem::path& data_dir, std::string version);
};

}  // namespace veltrani::api
