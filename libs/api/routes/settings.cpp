/*
 * Reads the settings document and replaces one section of it at a time, refusing a bad section
 * before anything is written. Both handlers move their work to a blocking thread. A write runs
 * put_section_sync, which checks the name, then the shape of the body, then its contents through
 * validate_section, and only then stores the section and announces the change. The validators stop
 * at the first fault and return it as the ApiError for the reply. A models write is also compared
 * with the engine catalogue and the stored document, and its thinking levels may be altered on the
 * way.
 */
#include "api/routes/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/catalog.h"
#include "api/state.h"
#include "core/json_equal.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "store/settings/numbers.h"
#include "store/settings/settings.h"
#include "store/settings/write_checks.h"

namespace veltrani::api::routes::settings {

namespace {

using core::Json;
namespace stored = store::settings;

using Check = std::expected<void, ApiError>;

std::unexpected<ApiError> refuse(std::string_view message) { return std::unexpected(ApiError::message(400, message)); }
// The store's own wording reaches the client, under the same 400 as the refusals written here.
std::unexpected<ApiError> rejected(const store::WriteRejection& rejection) { return refuse(rejection.message()); }

// A null pointer means the member is absent; a member set to JSON null gives a valid pointer, and
// the checks rely on that difference. The pointer looks into object, so it is good only while that
// object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present, non-null colour member: a string that is a colour.
Check check_color(const Json& object, std::string_view key, std::string_view not_text) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return refuse(not_text);
  if (auto ok = stored::validate_color_write(value->get_ref<const std::string&>()); !ok) return rejected(ok.error());
  return {};
}

// A present member: an integer of a signed 64-bit range within [low, high].
Check check_bounded(const Json& object, std::string_view key, std::int64_t low, std::int64_t high) {
  const Json* value = member(object, key);
  if (value == nullptr) return {};
  const auto n = stored::signed_integer(*value);
  if (!n) return refuse(fmt::format("{} must be an integer", key));
  // Both ends are allowed: for proseFontSize, with 12 and 24, the values 12 and 24 pass and 25 is
  // refused.
  if (*n < low || *n > high) return refuse(fmt::format("{} must be between {} and {}", key, low, high));
  return {};
}

// A present budget member: a non-negative integer at or above its floor.
template <typename Floor>
Check check_budget(const Json& body, std::string_view key, Floor floor_check) {
  const Json* value = member(body, key);
  if (value == nullptr) return {};
  const auto n = stored::non_negative_integer(*value);
  if (!n) return refuse(fmt::format("{} must be an integer", key));
  // The floor check takes the extracted number, so the integer test has to come first.
  if (auto ok = floor_check(*n); !ok) return rejected(ok.error());
  return {};
}

Check validate_graph(const Json& body) {
  if (auto ok = check_budget(body, "extractionChunkTokens", stored::validate_extraction_chunk_write); !ok) return ok;
  for (const std::string_view key : {"enabled", "rendering"}) {
    const Json* value = member(body, key);
    if (value != nullptr && !value->is_boolean()) return refuse(fmt::format("graph.{} must be a boolean", key));
  }
  return {};
}

Check validate_compaction(const Json& body) {
  return check_budget(body, "thresholdTokens", stored::validate_compaction_threshold_write);
}

// The model the stored settings keep in `slot`, if any.
const Json* stored_model(const std::optional<Json>& document, std::string_view slot) {
  // A missing or oddly shaped level on the way down counts as nothing stored, not as an error. The
  // result points into document, which the caller must keep alive while using it.
  if (!document) return nullptr;
  const Json* models = member(*document, "models");
  if (models == nullptr || !models->is_object()) return nullptr;
  const Json* value = member(*models, slot);
  if (value == nullptr || !value->is_object()) return nullptr;
  return member(*value, "model");
}

Check validate_slot(std::string_view slot, const Json& value, const std::vector<agents::CatalogModel>& rows,
                    const std::optional<Json>& document, std::vector<LevelCorrection>& corrections) {
  // This must stay first: the lines below dereference model, provider and id without a null check,
  // so they rely on this check having refused a slot that lacks them.
  if (auto ok = stored::validate_slot_write(value); !ok) return rejected(ok.error());
  const Json& model = *member(value, "model");
  const auto& provider = member(model, "provider")->get_ref<const std::string&>();
  const auto& id = member(model, "id")->get_ref<const std::string&>();

  const Json* kept = stored_model(document, slot);
  // A model that has left the catalogue may be saved again if the same slot already holds an equal
  // model object. That lets a client change the thinking level, or resend the complete section,
  // without being forced to pick another model. Moving that model to a different slot is refused.
  const bool unchanged = kept != nullptr && core::json::equal(*kept, model);
  const agents::CatalogModel* row = catalog::find_row(rows, provider, id);
  if (row == nullptr && !unchanged) {
    std::string offered;
    for (const auto& r : rows) offered += fmt::format("{}{}:{}", offered.empty() ? "" : ", ", r.provider, r.id);
    return refuse(fmt::format("unknown model {}:{}; supported: {}", provider, id, offered));
  }

  const Json* level_value = member(value, "thinkingLevel");
  if (level_value == nullptr || !level_value->is_string()) return {};
  const auto level = engine::thinking_level_from_json(*level_value);
  if (!level) {
    return refuse("unknown thinking level " + core::utf8::debug_quoted(level_value->get_ref<const std::string&>()));
  }
  // A known level that the model does not offer is corrected, not refused. A kept model with no
  // catalogue row has no list of levels to compare with, so its level stays as sent.
  if (row != nullptr) {
    const auto corrected = catalog::clamp_level(*level, row->thinking_levels);
    if (corrected != *level) corrections.push_back({std::string(slot), corrected});
  }
  return {};
}

// What a section's checks find wrong, after the name and the body's shape
// passed; `body` gets the level corrections of a models write.
Check validate_section(const AppState& state, std::string_view section, Json& body) {
  if (section == "graph") return validate_graph(body);
  if (section == "agent") return validate_agent(body);
  if (section == "appearance") return validate_appearance(body);
  if (section == "compaction") return validate_compaction(body);
  // Everything not matched above is treated as models, so the caller must have limited the name
  // already. A new writable section needs its own branch before this point.
  std::vector<LevelCorrection> corrections;
  if (auto ok = validate_models(state, body, corrections); !ok) return ok;
  // validate_models takes the body as const and only records corrections. They are applied here,
  // once every slot has passed, so the stored section carries the corrected levels.
  for (const auto& c : corrections) {
    if (auto it = body.find(c.slot); it != body.end() && it->is_object()) {
      (*it)["thinkingLevel"] = std::string(engine::to_string(c.level));
    }
  }
  return {};
}

Reply put_section_sync(AppState& state, std::string_view section, Json body) {
  constexpr std::array<std::string_view, 5> kWritable = {"models", "agent", "appearance", "graph", "compaction"};
  // Tested before the list of writable names, because otherwise this known section would get the
  // 404 meant for unknown ones.
  if (section == "customProvider") return refuse("customProvider is managed by /api/custom-provider, not the section PUT");
  if (std::ranges::find(kWritable, section) == kWritable.end()) {
    return std::unexpected(ApiError::message(404, fmt::format("unknown settings section {}; supported: {}",
                                                              core::utf8::debug_quoted(section),
                                                              fmt::join(stored::kSections, ", "))));
  }
  if (!body.is_object()) return refuse("the body must be the complete desired section object ({} clears it)");
  // This may change body, so it has to run before body is moved into the store.
  if (auto ok = validate_section(state, section, body); !ok) return std::unexpected(std::move(ok.error()));

  auto written = stored::put_section(state.settings_file, section, std::move(body));
  if (!written) return std::unexpected(ApiError::message(500, written.error().message()));
  // Emitted only after the write has succeeded: a refused or failed write announces nothing, and a
  // listener that reads the settings again finds the new section.
  state.events.emit(AppEvent::settings_changed());
  Json reply = Json::object();
  reply["settings"] = std::move(*written);
  return json_response(200, reply);
}

}  // namespace

Check validate_agent(const Json& body) {
  if (const Json* tools = member(body, "tools")) {
    if (!tools->is_object()) return refuse("agent.tools must be an object");
    if (auto ok = stored::validate_tools_write(*tools); !ok) return rejected(ok.error());
    // The store's check has already seen the whole object, so its rejection wins over a wrongly
    // typed value; this loop adds the type test and names the tool at fault.
    for (auto it = tools->begin(); it != tools->end(); ++it) {
      if (!it.value().is_boolean()) return refuse(fmt::format("agent.tools.{} must be a boolean", it.key()));
    }
  }
  if (const Json* models = member(body, "models")) {
    if (!models->is_object()) return refuse("agent.models must be an object");
    if (auto ok = stored::validate_agent_models_write(*models); !ok) return rejected(ok.error());
  }
  if (const Json* style = member(body, "citationStyle")) {
    if (auto ok = stored::validate_citation_style_write(*style); !ok) {
      // The store's message is given the member's path here, so the client can tell which part of
      // the agent section was refused.
      return refuse("agent.citationStyle: " + ok.error().message());
    }
  }
  for (const std::string_view key : {"graphTools", "remoteReader"}) {
    const Json* value = member(body, key);
    if (value == nullptr || !value->is_object()) continue;
    const Json* enabled = member(*value, "enabled");
    if (enabled != nullptr && !enabled->is_boolean()) return refuse(fmt::format("agent.{}.enabled must be a boolean", key));
  }
  return {};
}

Check validate_models(const AppState& state, const Json& body, std::vector<LevelCorrection>& corrections) {
  // The catalogue and the stored document are read once, so the slots of one request are judged
  // against the same data. The document also has to outlive the loop, since validate_slot takes
  // pointers into it.
  const std::vector<agents::CatalogModel> rows = state.engines->catalog();
  const std::optional<Json> document = stored::load(state.settings_file);
  for (const std::string_view slot : {"strong", "cheap", "vision"}) {
    const Json* value = member(body, slot);
    // An absent slot passes; only the slots that were sent are checked.
    if (value == nullptr) continue;
    if (auto ok = validate_slot(slot, *value, rows, document, corrections); !ok) return ok;
  }
  const Json* fallback = member(body, "studentFallback");
  if (fallback != nullptr && !fallback->is_boolean()) return refuse("studentFallback must be a boolean");
  return {};
}

Check validate_appearance(const Json& body) {
  if (const Json* mode = member(body, "mode")) {
    if (!mode->is_string()) return refuse("appearance.mode must be a string");
    const auto& word = mode->get_ref<const std::string&>();
    // The comparison is exact, so "Dark" is refused.
    if (word != "dark" && word != "light") return refuse(R"(appearance.mode must be "dark" or "light")");
  }
  if (auto ok = check_color(body, "background", "background must be a hex color or null"); !ok) return ok;
  if (auto ok = check_bounded(body, "proseFontSize", 12, 24); !ok) return ok;
  const Json* md = member(body, "mdRendering");
  // Without mdRendering the function ends here, so a check for another top-level member belongs
  // above this line.
  if (md == nullptr) return {};
  if (!md->is_object()) return refuse("mdRendering must be an object");
  if (auto ok = check_bounded(*md, "headingWeight", 100, 900); !ok) return ok;
  for (const std::string_view key : {"boldColor", "italicColor"}) {
    if (auto ok = check_color(*md, key, fmt::format("{} must be a hex color or null", key)); !ok) return ok;
  }
  return {};
}

rt::Task<Reply> read(Call& call) {
  auto job = [state = call.state] {
    Json reply = Json::object();
    // When load gives no document, the reply holds "settings": null and the status is still 200.
    reply["settings"] = stored::load(state->settings_file).value_or(Json(nullptr));
    return json_response(200, reply);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> put_section(Call& call) {
  // The job owns what it uses on the other thread: a share of the state, the section name as a
  // string because capture returns only a view, and the body. The body is moved out, so call.json
  // must not be read afterwards; the lambda is mutable so that it can move the body on.
  auto job = [state = call.state, section = std::string(call.capture("section")), body = std::move(call.json)]() mutable {
    return put_section_sync(*state, section, std::move(body));
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::settings
