/*
 * Compares two fingerprints field by field, stopping at the first difference, with the tools left
 * to a JSON comparison.
 */
#include "bridge/records.h"

#include "core/json_equal.h"

namespace veltrani::bridge {

bool Fingerprint::operator==(const Fingerprint& o) const {
  return model == o.model && effort == o.effort && system_prompt == o.system_prompt &&
         core::json::equal(tools, o.tools) && env == o.env && cli_path == o.cli_path &&
         mcp_server_name == o.mcp_server_name;
}

}  // namespace veltrani::bridge
