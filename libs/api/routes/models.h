// GET /api/models: one snapshot of everything the settings screen needs to
// choose models, computed afresh on every request and never to be cached
// ("cache-control: no-store"):
//
//   {"models": [catalog row, ...], "defaults": slot view of the strong tier,
//    "rolePins": {"researcher", "demoBuilder", "visualMaker", "extractor",
//                 "auditor": role view or null},
//    "slots": {"strong", "cheap", "vision": slot view or null},
//    "providers": [{"id", "envVar", "keyPresent"}, ...]}
//
// Before it reads, the request refreshes the ChatGPT account's model list
// (only with a manager that is available) and then re-probes the Claude
// Code program, so rows and flags are those of this moment. The providers
// are the keyed ones, "claude-cli", "chatgpt-subscription" (only in a build
// with the account manager) and "openai-compat" (only with a non-empty
// custom endpoint address). Always 200: a failed refresh or probe shows as
// a provider that cannot be used, an unreadable settings file as the
// defaults, a malformed tier or a role that resolves to nothing as null.
#pragma once

#include <optional>

#include "api/routes/routes.h"
#include "core/json.h"

namespace veltrani::api::routes::models {

// A stored tier {"model": {"provider", "id", ...}, "thinkingLevel"} as
// {"model": the stored model unchanged, "thinkingLevel": as stored or
// null}; null when absent or when "model" lacks a text "provider" or "id".
core::Json slot_json(const std::optional<core::Json>& stored);

rt::Task<Reply> catalog(Call& call);

}  // namespace veltrani::api::routes::models
