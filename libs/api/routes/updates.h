// GET /api/updates/check: whether the release feed offers a newer version
// than the running build, for the settings screen and the desktop shell's
// update command. Answers {"current", "latest", "updateAvailable",
// "downloadUrl", "notes", "checkedAt", "releaseDate"}.
//
// Each request builds its own client and fetches the feed once: no user
// agent of its own, redirects followed here hop by hop (at most 10, http
// and https only), one time limit (UpdateCheckConfig) over every hop and
// the body, the body capped. Nothing is retried or kept. Refusals, in the
// order they are checked: 409 "not_configured" without a configuration;
// 502 when the client cannot be made, the feed cannot be reached, answers
// outside 2xx, is unreadable or carries a version that is not a semantic
// version; 500 when the running build's own version is not one.
#pragma once

#include <cstddef>

#include "api/routes/routes.h"

namespace veltrani::api::routes::updates {

// A feed is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kFeedBodyCap = 1 << 20;
inline constexpr int kMaxRedirects = 10;

rt::Task<Reply> check(Call& call);

}  // namespace veltrani::api::routes::updates
