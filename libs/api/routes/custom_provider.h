// The custom endpoint: one OpenAI-compatible chat-completions endpoint that
// the learner connects (provider "openai-compat"), on "/api/custom-provider":
//
//   GET     the configuration view, with an ETag over the stored section and
//           the nonce of the binding record
//   POST    connect: the If-Match must be the current ETag; the base URL and
//           mode are checked, a key chosen, GET {base}/models probed, the key
//           stored bound to a fresh binding record, and the settings section
//           "customProvider" replaced
//   PATCH   replaces the per-model overrides of a connected endpoint
//   DELETE  disconnects: no key, a fresh keyless binding, an empty section
//
// Three things stay consistent: the section in "settings.json", the binding
// record and the endpoint's key in "auth.json" (or the keyring). Each write
// is atomic, but the files are two; so the three writing routes hold one
// process-wide lock around their reads and writes of them. Connect probes
// outside that lock (the probe may wait 20 s) and compares its If-Match again
// once it holds it: two connects made with one ETag never both succeed.
// Nothing is kept between requests; every call reads both files afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "core/secret.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class AppState;

namespace routes::custom_provider {

// A model list longer than this is refused unread.
inline constexpr std::size_t kModelListCap = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kProbeTotalTimeout{20'000};

// The stored "customProvider" section, or {} when there is none.
core::Json section(const AppState& state);

// A strong tag: '"', 16 lower-case hex digits (the first 8 bytes of SHA-256
// over the compact section, "|" and the binding record's nonce), '"'.
std::string etag(const AppState& state);

// {"baseUrl", "authMode", "models", "overrides", "manualModels",
//  "keyPresent", "keySource", "keyReuseRequired"}. Never holds the key.
core::Json body_json(const AppState& state);

// The trimmed URL parsed as browsers do, http or https only, without
// credentials, query or fragment; written with lower-case scheme and host, no
// default port and no trailing "/". Refusals are 400.
std::expected<std::string, ApiError> normalize_base_url(std::string_view input);

// GET {base_url}/models, with the key as a Bearer credential when there is
// one; the "id" texts of the objects in its "data" array, in order. Any other
// 2xx shape is an empty list. The error is the text a learner is shown.
rt::Task<std::expected<std::vector<std::string>, std::string>> probe_models(
    std::string base_url, std::optional<core::Secret> key, rt::CancellationToken cancel,
    std::chrono::milliseconds connect_timeout = kProbeConnectTimeout,
    std::chrono::milliseconds total_timeout = kProbeTotalTimeout);

rt::Task<Reply> get(Call& call);
rt::Task<Reply> connect(Call& call);
rt::Task<Reply> patch(Call& call);
rt::Task<Reply> disconnect(Call& call);

}  // namespace routes::custom_provider
}  // namespace veltrani::api
