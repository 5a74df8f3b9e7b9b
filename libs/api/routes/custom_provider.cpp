// The custom endpoint's configuration: reading it, its ETag, its base URL,
// and the four routes.
#include "api/routes/custom_provider.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "api/state.h"
#include "core/ids.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/mutex.h"
#include "store/secrets/auth_store.h"
#include "store/settings/settings.h"
#include "tools/web/url.h"

namespace veltrani::api::routes::custom_provider {
namespace {

constexpr std::string_view kLog = "veltrani_api::routes::custom_provider";
constexpr std::string_view kSection = "customProvider";

// Held by connect (after its probe), PATCH and DELETE around everything they
// read and write of "auth.json" and "settings.json".
rt::AsyncMutex& writes_lock() {
  // Created on first use and shared by the whole process, so all writing routes wait on the same
  // lock.
  static rt::AsyncMutex lock;
  return lock;
}

// Null for a missing key and also for a value that is no object, so callers can pass unchecked
// JSON. The pointer goes into the given object and is valid only while that object lives
// unchanged.
const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing.
const std::string* text_member(const core::Json& object, std::string_view key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The fallback is used only when the key is missing; a stored null is returned as null.
core::Json member_or(const core::Json& object, std::string_view key, core::Json fallback) {
  const auto* value = member(object, key);
  return value != nullptr ? *value : std::move(fallback);
}

// The environment's key was put there by whoever runs the program.
bool key_in_environment() {
  // An empty variable or one that is not valid UTF-8 counts as no key.
  const char* value = std::getenv(std::string(store::kCustomApiKey).c_str());
  return value != nullptr && *value != '\0' && core::utf8::is_valid(value);
}

ApiError etag_mismatch() {
  return ApiError::coded(409, "etag_mismatch", "the endpoint config changed underneath you — reload and retry");
}

// The first If-Match value as sent; anything but printable ASCII and tabs
// makes it match nothing.
std::string if_match_of(const http::server::Request& request) {
  auto value = request.headers.get("if-match");
  // The empty string works as "matches nothing" because a real tag starts with a quote. Bytes
  // above 0x7E are refused whether char is signed or not: they are then either negative or too
  // large.
  if (!value) return {};
  for (char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(*value);
}

// Every id a connect found or was given: an override for anything else has
// no model to apply to.
core::Json kept_overrides(const core::Json& overrides, const std::unordered_set<std::string>& known) {
  core::Json kept = core::Json::object();
  if (!overrides.is_object()) return kept;
  for (const auto& [id, value] : overrides.items()) {
    if (known.contains(id)) kept[id] = value;
  }
  return kept;
}

std::expected<std::string, ApiError> mint_nonce() {
  // One nonce is written both into the key's binding and into the settings section, which ties a
  // stored key to the endpoint it was saved for.
  auto nonce = core::ids::mint_id("bind");
  if (!nonce) return std::unexpected(ApiError::message(500, "nonce mint failed: " + nonce.error().message()));
  return std::move(*nonce);
}

std::expected<void, ApiError> write_section(const AppState& state, core::Json value) {
  auto written = store::settings::put_section(state.settings_file, kSection, std::move(value));
  // The store's own text, as the settings writes answer it.
  if (!written) return std::unexpected(ApiError::message(500, written.error().message()));
  return {};
}

// --- connect -----------------------------------------------------------------

// What connect settles before its probe.
struct ConnectPlan {
  // Kept so that the commit can compare it with the tag once more after the probe.
  std::string if_match;
  std::string base_url;
  std::string auth_mode;
  // Empty in keyless mode even if a key is stored.
  std::optional<core::Secret> key;
  std::vector<std::string> manual_models;
};

// Skips entries that are not strings and those blank after trimming: ["m1", 3, "  "] gives just
// "m1". Something other than a list counts as empty.
std::vector<std::string> manual_ids(const core::Json& body) {
  std::vector<std::string> ids;
  const auto* list = member(body, "manualModels");
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    auto id = core::utf8::trim(item.get_ref<const std::string&>());
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

std::optional<core::Secret> retained_key(const AppState& state) {
  // A store that cannot be read is treated like one without a key, so the user is asked for a key
  // instead of getting a store error.
  auto stored = state.auth->read_all();
  if (!stored) return std::nullopt;
  auto it = stored->find(std::string(store::kCustomApiKey));
  if (it == stored->end()) return std::nullopt;
  return std::move(it->second);
}

std::expected<ConnectPlan, ApiError> plan_connect(const AppState& state, std::string if_match, const core::Json& body) {
  // Checked first, so a page with outdated data hears about the conflict before any complaint
  // about its fields.
  if (if_match != etag(state)) return std::unexpected(etag_mismatch());

  ConnectPlan plan;
  plan.if_match = std::move(if_match);
  const auto* base_text = text_member(body, "baseUrl");
  auto base = normalize_base_url(base_text != nullptr ? *base_text : std::string());
  if (!base) return std::unexpected(std::move(base.error()));
  plan.base_url = std::move(*base);

  const auto* mode = text_member(body, "authMode");
  // The message distinguishes a wrong mode, shown as Some("..."), from a missing one, shown as
  // None. A mode that is not a string also reads as None.
  if (mode == nullptr || (*mode != "keyless" && *mode != "apiKey")) {
    const std::string got = mode != nullptr ? "Some(" + core::utf8::debug_quoted(*mode) + ")" : "None";
    return std::unexpected(ApiError::message(400, "authMode must be \"keyless\" or \"apiKey\", got " + got));
  }
  plan.auth_mode = *mode;

  // A blank key counts as not offered, so an empty form field falls back to the stored key and
  // does not replace it with nothing.
  std::optional<core::Secret> offered;
  if (const auto* key = text_member(body, "key")) {
    auto trimmed = core::utf8::trim(*key);
    if (!trimmed.empty()) offered = core::Secret::from_text(std::string(trimmed));
  }
  const auto* reuse = member(body, "reuseKey");
  // Only a real JSON true is consent; the text "true" or the number 1 is not.
  const bool reuse_consent = reuse != nullptr && reuse->is_boolean() && reuse->get<bool>();
  plan.manual_models = manual_ids(body);

  auto retained = retained_key(state);
  const core::Json current = section(state);
  const auto* previous = text_member(current, "baseUrl");
  // Both sides were normalized before, so a trailing slash alone does not make it a different
  // endpoint.
  const bool same_endpoint = previous != nullptr && *previous == plan.base_url;

  // A newly offered key wins over the stored one. The stored key is used again only for the
  // endpoint it already served or with explicit consent, because otherwise a changed address would
  // receive a key meant for another host. In keyless mode the plan carries no key.
  if (plan.auth_mode == "apiKey") {
    if (offered) {
      plan.key = std::move(offered);
    } else if (!retained) {
      return std::unexpected(ApiError::message(400, "authMode apiKey needs a key (none stored, none provided)"));
    } else if (same_endpoint || reuse_consent) {
      plan.key = std::move(retained);
    } else {
      return std::unexpected(ApiError::message(
          400, "changing endpoints with a retained key needs a new key or explicit reuse consent (reuseKey: true)"));
    }
  }
  return plan;
}

// Runs under the writes lock, after the probe.
Reply commit_connect(const AppState& state, const ConnectPlan& plan, const std::vector<std::string>& discovered) {
  // Another connect or disconnect may have finished while this one probed.
  if (plan.if_match != etag(state)) return std::unexpected(etag_mismatch());

  // Manual ids count as known too, so their overrides survive even when the endpoint does not list
  // them. With discovered "x", manual "y" and overrides for "x", "y" and "z", only "z" is dropped.
  std::unordered_set<std::string> known(discovered.begin(), discovered.end());
  known.insert(plan.manual_models.begin(), plan.manual_models.end());
  const core::Json current = section(state);
  const auto* overrides = member(current, "overrides");
  core::Json kept = kept_overrides(overrides != nullptr ? *overrides : core::Json::object(), known);

  auto nonce = mint_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const store::CustomBinding binding{*nonce, plan.base_url, plan.auth_mode};
  std::optional<std::string_view> key;
  if (plan.key) key = plan.key->expose();
  // The key and its binding are written before the settings. A failure here returns while the
  // section still describes the previous endpoint.
  if (auto stored = state.auth->set_custom_endpoint(key, binding); !stored) {
    return std::unexpected(ApiError::from_store(stored.error()));
  }

  core::Json models = core::Json::array();
  // Each discovered model is stored as an object with an id, which is the shape the patch route
  // reads back; manual ids stay plain strings.
  for (const auto& id : discovered) {
    core::Json model = core::Json::object();
    model["id"] = id;
    models.push_back(std::move(model));
  }
  core::Json written = core::Json::object();
  written["baseUrl"] = plan.base_url;
  written["authMode"] = plan.auth_mode;
  written["models"] = std::move(models);
  written["manualModels"] = plan.manual_models;
  written["overrides"] = std::move(kept);
  written["credentialBindingId"] = *nonce;
  if (auto saved = write_section(state, std::move(written)); !saved) return std::unexpected(std::move(saved.error()));

  // Taken after both writes, so the client can use it as If-Match for its next connect.
  auto tag = etag(state);
  auto response = json_response(200, body_json(state));
  response.headers.set("etag", std::move(tag));
  return response;
}

// --- patch and disconnect ------------------------------------------------------

Reply patch_sync(const AppState& state, const core::Json& body) {
  // Works on a copy of the whole section and replaces only the overrides, so the address, the
  // models and the binding id are written back as they were.
  core::Json current = section(state);
  const auto* base = text_member(current, "baseUrl");
  if (base == nullptr || base->empty()) {
    return std::unexpected(ApiError::coded(409, "not_configured", "no custom endpoint is configured"));
  }
  const auto* overrides = member(body, "overrides");
  if (overrides == nullptr || !overrides->is_object()) {
    return std::unexpected(ApiError::message(400, "overrides must be an object (replace-whole)"));
  }
  // Collects the ids from both lists, the objects in "models" and the strings in "manualModels".
  // Overrides for other ids are dropped silently, not refused.
  std::unordered_set<std::string> known;
  if (const auto* models = member(current, "models"); models != nullptr && models->is_array()) {
    for (const auto& model : *models) {
      if (const auto* id = text_member(model, "id")) known.insert(*id);
    }
  }
  if (const auto* manual = member(current, "manualModels"); manual != nullptr && manual->is_array()) {
    for (const auto& id : *manual) {
      if (id.is_string()) known.insert(id.get<std::string>());
    }
  }
  // The sent object replaces the old overrides completely: an id left out loses its override.
  current["overrides"] = kept_overrides(*overrides, known);
  if (auto saved = write_section(state, std::move(current)); !saved) return std::unexpected(std::move(saved.error()));
  return json_response(200, body_json(state));
}

Reply disconnect_sync(const AppState& state) {
  auto nonce = mint_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // Stores no key and binds to an empty address. The fresh nonce also changes the ETag, so a page
  // opened before the disconnect can no longer connect with its old tag.
  const store::CustomBinding binding{std::move(*nonce), "", "keyless"};
  if (auto stored = state.auth->set_custom_endpoint(std::nullopt, binding); !stored) {
    return std::unexpected(ApiError::from_store(stored.error()));
  }
  if (auto saved = write_section(state, core::Json::object()); !saved) return std::unexpected(std::move(saved.error()));
  return json_response(200, {{"ok", true}});
}

Reply get_sync(const AppState& state) {
  // The tag is read before the body. If a write lands in between, the client gets a stale tag with
  // newer data and is refused on connect, whereas the other order could pair a current tag with
  // old data.
  auto tag = etag(state);
  auto response = json_response(200, body_json(state));
  response.headers.set("etag", std::move(tag));
  return response;
}

}  // namespace

core::Json section(const AppState& state) {
  auto settings = store::settings::load(state.settings_file);
  // Settings that cannot be loaded look the same as no configured endpoint.
  if (!settings) return core::Json::object();
  const auto* value = member(*settings, kSection);
  return value != nullptr ? *value : core::Json::object();
}

std::string etag(const AppState& state) {
  // The tag covers the section text and the nonce of the key's binding, so it changes when either
  // file changes, including a new key for an unchanged address.
  std::string text = core::dump_compact(section(state)).value_or(std::string());
  text += '|';
  if (auto binding = state.auth->custom_binding(); binding && *binding) text += (*binding)->nonce;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string tag = "\"";
  // Only the first 8 bytes of the SHA-256 digest are used: 16 hex digits, 18 characters with the
  // quotes.
  for (std::size_t i = 0; i < 8; ++i) tag += fmt::format("{:02x}", digest[i]);
  tag += '"';
  return tag;
}

core::Json body_json(const AppState& state) {
  const core::Json current = section(state);
  std::string source = "none";
  // A key in the environment is reported before a stored one. The view tells only that a key
  // exists and where it comes from, never the key itself.
  if (key_in_environment()) {
    source = "env";
  } else if (auto stored = state.auth->read_all(); stored && stored->contains(std::string(store::kCustomApiKey))) {
    source = "file";
  }
  const bool present = source != "none";
  core::Json view = core::Json::object();
  view["baseUrl"] = member_or(current, "baseUrl", "");
  view["authMode"] = member_or(current, "authMode", "keyless");
  view["models"] = member_or(current, "models", core::Json::array());
  view["overrides"] = member_or(current, "overrides", core::Json::object());
  view["manualModels"] = member_or(current, "manualModels", core::Json::array());
  view["keyPresent"] = present;
  view["keySource"] = source;
  view["keyReuseRequired"] = present;
  return view;
}

// Gives one spelling per address, which the comparison of endpoints in plan_connect relies on.
// Credentials in the URL are refused because this text is stored in the settings and returned to
// clients.
std::expected<std::string, ApiError> normalize_base_url(std::string_view input) {
  auto url = tools::Url::parse(core::utf8::trim(input));
  if (!url) return std::unexpected(ApiError::message(400, "invalid base URL: " + url.error()));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(ApiError::message(400, "the base URL must be http(s)"));
  }
  if (!url->username().empty() || !url->password().empty()) {
    return std::unexpected(ApiError::message(400, "the base URL must not carry credentials"));
  }
  if (url->query() || url->fragment()) {
    return std::unexpected(ApiError::message(400, "the base URL must not carry a query or fragment"));
  }
  // The parsed form is used rather than the input, and all trailing slashes go: a path of "/v1//"
  // becomes "/v1", and a bare host loses its final slash.
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

rt::Task<Reply> get(Call& call) {
  auto job = [state = call.state] { return get_sync(*state); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> connect(Call& call) {
  auto state = call.state;
  // The job takes over the body and the header value, so it does not depend on the call while it
  // runs on another thread.
  auto plan_job = [state, if_match = if_match_of(call.request), body = std::move(call.json)] {
    return plan_connect(*state, if_match, body);
  };
  auto plan = co_await rt::spawn_blocking(std::move(plan_job));
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  std::optional<core::Secret> key;
  // The probe gets its own copy of the key, because the plan still needs the original for the
  // commit.
  if (plan->key) key = plan->key->clone_for_handle();
  // A child of the state's token, so cancelling that token also ends a probe that is still
  // waiting.
  auto probe = probe_models(plan->base_url, std::move(key), state->cancel.child());
  auto discovered = co_await std::move(probe);
  std::vector<std::string> ids;
  if (discovered) {
    ids = std::move(*discovered);
  } else if (plan->manual_models.empty()) {
    // Nothing has been written at this point, so a failed probe leaves the previous endpoint in
    // place.
    co_return std::unexpected(ApiError::message(
        502, discovered.error() + "; the endpoint offered no usable model list — type model ids manually"));
  } else {
    logging::warn(kLog, "model discovery failed; manual ids carry",
                  {{"endpoint", plan->base_url}, {"reason", discovered.error()}});
  }

  // Taken only now, so a slow endpoint does not hold up a patch or a disconnect. That is why the
  // commit has to compare the tag again. The guard lives in the coroutine until the job is done.
  auto held = co_await writes_lock().lock();
  auto commit_job = [state, plan = std::move(*plan), ids = std::move(ids)] { return commit_connect(*state, plan, ids); };
  co_return co_await rt::spawn_blocking(std::move(commit_job));
}

rt::Task<Reply> patch(Call& call) {
  auto state = call.state;
  // Taken before the section is read, since the patch writes back the whole section and would
  // otherwise undo a change made in between.
  auto held = co_await writes_lock().lock();
  auto job = [state, body = std::move(call.json)] { return patch_sync(*state, body); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> disconnect(Call& call) {
  auto state = call.state;
  // Held across both writes of the job, so a connect cannot commit between clearing the key and
  // clearing the section.
  auto held = co_await writes_lock().lock();
  auto job = [state] { return disconnect_sync(*state); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::custom_provider
