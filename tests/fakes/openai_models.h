// The model list of an OpenAI-compatible service (GET {base}/models), as
// such services answer it, for a ScriptedServer to play.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fakes/scripted_server.h"

namespace veltrani::fakes {

// {"object":"list","data":[{"id","object":"model","created","owned_by"}...]}
std::string models_list_body(const std::vector<std::string>& ids);

// 200 with that body as application/json.
Reply models_list_reply(const std::vector<std::string>& ids);

// 200 with `body` as given, for lists of other shapes.
Reply json_reply(std::string body);

}  // namespace veltrani::fakes
