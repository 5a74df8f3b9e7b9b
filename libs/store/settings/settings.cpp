/*
 * Loads, cleans and saves the settings object. Everything meets in sanitize, which builds a new
 * object section by section: take_* helpers copy the members that pass their test, then
 * preserve_unknown adds the members that are not listed as known. load cleans what it read, save
 * cleans what it is about to write, and put_section combines the two under a lock. Nothing is
 * edited in the source object, so a value is dropped simply by not being copied.
 */
#include "store/settings/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/utf8.h"
#include "store/jsonio/jsonio.h"
#include "store/settings/numbers.h"

namespace veltrani::store::settings {
namespace {

using core::Json;

// The member `key` of an object, or null (the first one when it repeats).
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Output objects are built here, so a key is only ever added once.
void put(Json& out, std::string_view key, Json value) { out.emplace(std::string(key), std::move(value)); }

// The match is exact and case-sensitive, so "APA" is dropped, not corrected. The view's own find
// result is compared with the end of the same list.
void take_word(Json& out, const Json& src, std::string_view key, std::initializer_list<std::string_view> words) {
  const Json* v = member(src, key);
  if (v == nullptr || !v->is_string()) return;
  const auto& text = v->get_ref<const std::string&>();
  if (std::ranges::find(words, std::string_view(text)) != words.end()) put(out, key, *v);
}

// The cast to unsigned needs a lower bound of at least 0, which the callers' bounds of 12 and 100
// satisfy. A font size of -3 becomes 12 before the cast; a fraction or a string is dropped.
void take_clamped(Json& out, const Json& src, std::string_view key, std::int64_t lo, std::int64_t hi) {
  const Json* v = member(src, key);
  if (v == nullptr) return;
  if (const auto n = signed_integer(*v))
    put(out, key, static_cast<std::uint64_t>(std::clamp(*n, lo, hi)));
}

// 100 with a floor of 500 is stored as 500. A negative number is not raised but dropped, which
// leaves the choice of a default to the resolver.
void take_floored(Json& out, const Json& src, std::string_view key, std::uint64_t floor) {
  const Json* v = member(src, key);
  if (v == nullptr) return;
  if (const auto n = non_negative_integer(*v)) put(out, key, std::max(*n, floor));
}

// Compares only the outer type and copies the whole value; the elements inside are not examined.
void take_whole(Json& out, const Json& src, std::string_view key, Json::value_t type) {
  const Json* v = member(src, key);
  if (v != nullptr && v->type() == type) put(out, key, *v);
}

// {"enabled": boolean, unknown...}
Json sanitize_switch(const Json& src) {
  Json out = Json::object();
  take_bool(out, src, "enabled");
  preserve_unknown(out, src, {"enabled"});
  return out;
}

// Only a slot that is not an object disappears. One with a bad model survives without it:
// {"model": 5, "thinkingLevel": "x"} becomes {"thinkingLevel": "x"}.
void take_slot(Json& out, const Json& src, std::string_view key) {
  const Json* v = member(src, key);
  if (v == nullptr) return;
  if (auto slot = sanitize_slot(*v)) put(out, key, *std::move(slot));
}

Json sanitize_models(const Json& src) {
  Json out = Json::object();
  take_slot(out, src, "strong");
  take_slot(out, src, "cheap");
  take_slot(out, src, "vision");
  take_bool(out, src, "studentFallback");
  // The list must name every key handled above. If "studentFallback" were left out, a value of
  // "yes" that take_bool had just refused would be copied back as an unknown member.
  preserve_unknown(out, src, {"strong", "cheap", "vision", "studentFallback"});
  return out;
}

Json sanitize_agent(const Json& src) {
  Json out = Json::object();
  if (const Json* roles = member(src, "models"); roles != nullptr && roles->is_object()) {
    Json m = Json::object();
    for (const char* role : {"researcher", "demoBuilder", "visualMaker", "extractor", "auditor"})
      take_slot(m, *roles, role);
    preserve_unknown(m, *roles, {"researcher", "demoBuilder", "visualMaker", "extractor", "auditor"});
    put(out, "models", std::move(m));
  }
  if (const Json* tools = member(src, "tools"); tools != nullptr && tools->is_object()) {
    Json t = Json::object();
    // Tools have no fixed list of names: any boolean member is kept, including names this code
    // does not know. There is no preserve_unknown here, so members that are not boolean are gone
    // after this loop.
    for (const auto& [key, value] : tools->items())
      if (value.is_boolean()) put(t, key, value);
    put(out, "tools", std::move(t));
  }
  for (const char* key : {"graphTools", "remoteReader"})
    if (const Json* v = member(src, key); v != nullptr && v->is_object()) put(out, key, sanitize_switch(*v));
  take_word(out, src, "citationStyle", {"apa", "mla", "chicago"});
  // "search" and "prompts" are listed although nothing above copies them, which removes them from
  // the result.
  preserve_unknown(out, src,
                   {"models", "tools", "search", "graphTools", "remoteReader", "prompts", "citationStyle"});
  return out;
}

Json sanitize_appearance(const Json& src) {
  Json out = Json::object();
  take_word(out, src, "mode", {"dark", "light"});
  // A null colour is kept as null. The resolver accepts only strings for it, so null there means
  // the same as no colour set.
  take_color(out, src, "background");
  take_string(out, src, "fontFamily");
  take_clamped(out, src, "proseFontSize", 12, 24);
  take_bool(out, src, "sessionNameSerif");
  // The nested object is rebuilt in the same way as a section, keeping its own unknown members. If
  // it is not an object, it is dropped whole, since its name is in the known list below.
  if (const Json* md = member(src, "mdRendering"); md != nullptr && md->is_object()) {
    Json m = Json::object();
    take_clamped(m, *md, "headingWeight", 100, 900);
    take_color(m, *md, "boldColor");
    take_color(m, *md, "italicColor");
    preserve_unknown(m, *md, {"headingWeight", "boldColor", "italicColor"});
    put(out, "mdRendering", std::move(m));
  }
  preserve_unknown(out, src, {"mode", "background", "fontFamily", "proseFontSize", "sessionNameSerif", "mdRendering"});
  return out;
}

Json sanitize_graph(const Json& src) {
  Json out = Json::object();
  take_bool(out, src, "enabled");
  take_bool(out, src, "rendering");
  take_floored(out, src, "extractionChunkTokens", kExtractionChunkFloor);
  preserve_unknown(out, src, {"enabled", "rendering", "extractionChunkTokens"});
  return out;
}

Json sanitize_compaction(const Json& src) {
  Json out = Json::object();
  take_floored(out, src, "thresholdTokens", kCompactionThresholdFloor);
  preserve_unknown(out, src, {"thresholdTokens"});
  return out;
}

// Checks types and the two "authMode" words only. The model lists and overrides pass through
// whole, so users of them must check each entry.
Json sanitize_custom_provider(const Json& src) {
  Json out = Json::object();
  take_string(out, src, "baseUrl");
  take_word(out, src, "authMode", {"apiKey", "keyless"});
  take_whole(out, src, "models", Json::value_t::array);
  take_whole(out, src, "manualModels", Json::value_t::array);
  take_whole(out, src, "overrides", Json::value_t::object);
  take_string(out, src, "credentialBindingId");
  preserve_unknown(out, src,
                   {"baseUrl", "authMode", "models", "manualModels", "overrides", "credentialBindingId"});
  return out;
}

}  // namespace

bool is_color(std::string_view text) {
  // The size test comes first, so an empty text never reaches text[0]. "#abc" has 4 characters and
  // "#a1b2c3" has 7; "#abcd" has 5 and fails.
  if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
  return std::ranges::all_of(text.substr(1), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void take_bool(Json& out, const Json& src, std::string_view key) {
  if (const Json* v = member(src, key); v != nullptr && v->is_boolean()) put(out, key, *v);
}

void take_string(Json& out, const Json& src, std::string_view key) {
  if (const Json* v = member(src, key); v != nullptr && v->is_string()) put(out, key, *v);
}

void take_color(Json& out, const Json& src, std::string_view key) {
  const Json* v = member(src, key);
  if (v != nullptr && (v->is_null() || (v->is_string() && is_color(v->get_ref<const std::string&>()))))
    put(out, key, *v);
}

// Both strings are needed, or the reference is refused as a whole. Unlike the slot around it, it
// keeps no other members: {"provider": "a", "id": "b", "x": 1} loses "x".
std::optional<Json> sanitize_model_ref(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* provider = member(value, "provider");
  const Json* id = member(value, "id");
  if (provider == nullptr || id == nullptr || !provider->is_string() || !id->is_string()) return std::nullopt;
  Json out = Json::object();
  put(out, "provider", *provider);
  put(out, "id", *id);
  return out;
}

std::optional<Json> sanitize_slot(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  if (const Json* model = member(value, "model"))
    if (auto ref = sanitize_model_ref(*model)) put(out, "model", *std::move(ref));
  take_string(out, value, "thinkingLevel");
  preserve_unknown(out, value, {"model", "thinkingLevel"});
  return out;
}

void preserve_unknown(Json& out, const Json& src, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : src.items()) {
    // The test against `out` also covers a key that repeats in `src`: the first one is added and
    // later ones are skipped.
    if (std::ranges::find(known, std::string_view(key)) != known.end() || out.contains(key)) continue;
    out.emplace(std::string(key), Json(value));
  }
}

Json sanitize(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  // A version that is negative, fractional or a string is left out here, and save then adds one
  // itself.
  if (const Json* version = member(value, "version"); version != nullptr && non_negative_integer(*version))
    put(out, "version", *version);
  using Rebuild = Json (*)(const Json&);
  // The order of this table is the order of the sections in the output. A new section has to be
  // added here, to the known list below and to kSections, or put_section will refuse its name.
  static constexpr std::pair<std::string_view, Rebuild> kRebuild[] = {
      {"models", sanitize_models},     {"agent", sanitize_agent},           {"appearance", sanitize_appearance},
      {"graph", sanitize_graph},       {"compaction", sanitize_compaction}, {"customProvider", sanitize_custom_provider},
  };
  for (const auto& [name, rebuild] : kRebuild)
    if (const Json* section = member(value, name); section != nullptr && section->is_object())
      put(out, name, rebuild(*section));
  // Since section names count as known, a section that is not an object is dropped here instead of
  // being carried over. "chat" is named only to leave it out.
  preserve_unknown(out, value,
                   {"models", "agent", "appearance", "graph", "compaction", "customProvider", "version", "chat"});
  return out;
}

std::optional<Json> load(const std::filesystem::path& path) {
  auto value = jsonio::read_json_lenient(path);
  // A failed read and a non-object value give the same absent result. The cleaned object is only
  // returned; the file stays as it was until a save.
  if (!value || !value->is_object()) return std::nullopt;
  return sanitize(*value);
}

std::expected<Json, StoreError> save(const std::filesystem::path& path, const Json& settings) {
  // Cleaning comes before the version is set, so a stored version of 7 passes sanitize, keeps its
  // place and is then overwritten with 1.
  Json out = sanitize(settings);
  if (auto it = out.find("version"); it != out.end())
    *it = 1;
  else
    out.emplace("version", 1);
  // The object is returned only after the write succeeded, so callers never get settings that did
  // not reach the file.
  if (auto written = jsonio::write_json_atomic(path, out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<Json, StoreError> put_section(const std::filesystem::path& path, std::string_view section,
                                            Json value) {
  if (std::ranges::find(kSections, section) == std::end(kSections))
    return std::unexpected(StoreError::other(
        fmt::format("unknown settings section {}; supported: {}", core::utf8::debug_quoted(section),
                    fmt::join(kSections, ", "))));
  static std::mutex section_writes;
  // Taken before the load and held until the save is done. Otherwise two calls could load the same
  // object, and the later save would lose the other's section. One lock serves all paths; save
  // does not take it, so a direct call to save can still run in between.
  std::lock_guard lock(section_writes);
  // An absent result starts from an empty object, so the first section write also creates the
  // content of a new file.
  Json merged = load(path).value_or(Json::object());
  // A new section may land at the end of `merged`; sanitize in save puts it in its fixed place.
  // The value is cleaned there too: "graph" with extractionChunkTokens 100 is written as 500, and
  // a value that is not an object removes the section.
  if (auto it = merged.find(section); it != merged.end())
    *it = std::move(value);
  else
    merged.emplace(std::string(section), std::move(value));
  return save(path, merged);
}

}  // namespace veltrani::store::settings
