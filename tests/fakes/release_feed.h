// A release host as the update check meets it, for a ScriptedServer to
// play: the feed document of the latest release, the redirects a download
// host answers with while its "latest" pointer moves, and its error pages.
#pragma once

#include <string>
#include <string_view>

#include "fakes/scripted_server.h"

namespace veltrani::fakes {

// A feed as a release publishes it: version, notes, pub_date and one
// platform entry ("signature", "url") under `platform`.
std::string release_feed_body(std::string_view version, std::string_view platform, std::string_view url);

// 200 with `body` as "application/json", sent in one piece.
Reply feed_reply(std::string body);

// A redirect (301, 302, 303, 307 or 308) to `location`, with the short
// page hosts send beside it.
Reply redirect_reply(int status, std::string location);

}  // namespace veltrani::fakes
