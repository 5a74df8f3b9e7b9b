#include "api/remote/server.h"

namespace veltrani::api {

std::shared_ptr<Remote> Remote::create(const std::filesystem::path& data_dir, std::string version) {
  auto remote = std::make_shared<Remote>();
  remote->device_store = DeviceStore::in_data_dir(data_dir);
  remote->version = std::move(version);
  return remote;
}

}  // namespace veltrani::api
