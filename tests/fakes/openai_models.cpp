/*
 * Builds the JSON text of a model list by hand, one entry per id with commas only between entries,
 * and wraps it in a 200 reply; no ids at all give an empty "data" array.
 */
#include "fakes/openai_models.h"

#include <fmt/format.h>

#include <utility>

namespace veltrani::fakes {

std::string models_list_body(const std::vector<std::string>& ids) {
  std::string body = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The ids of these tests need no escaping.
    body += fmt::format(R"({}{{"id":"{}","object":"model","created":1700000000,"owned_by":"system"}})",
                        i > 0 ? "," : "", ids[i]);
  }
  body += "]}";
  return body;
}

Reply models_list_reply(const std::vector<std::string>& ids) { return json_reply(models_list_body(ids)); }

Reply json_reply(std::string body) { return error_reply(200, std::move(body)); }

}  // namespace veltrani::fakes
