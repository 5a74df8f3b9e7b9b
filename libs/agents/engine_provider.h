// How the model-slot machinery reaches engines; the core implements it over
// its engine registry and hands it in. Implementations must be callable
// concurrently; `key_present` has no side effects, and an engine that
// `build` returns answers `capabilities` at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/slots.h"
#include "engine/model.h"

namespace veltrani::agents {

// One selectable model of the live catalog.
struct CatalogModel {
  std::string id;
  std::string label;
  std::string provider;
  bool reasoning = false;
  bool images = false;
  std::vector<engine::ThinkingLevel> thinking_levels;  // lowest first
  std::optional<engine::Pricing> prices;                // per million tokens
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  bool capabilities_known = false;

  bool operator==(const CatalogModel&) const = default;
};

class EngineProvider {
 public:
  virtual ~EngineProvider() = default;

  // The provider's credential or connection is in place.
  virtual bool key_present(std::string_view provider) const = 0;
  // The engine for a role's model, or why it cannot be built.
  virtual std::expected<slots::EngineHandle, std::string> build(const slots::ModelSpec& spec) const = 0;
  // The engine for a session's tutoring conversation.
  virtual std::expected<slots::EngineHandle, std::string> build_conversation(const slots::ModelSpec& spec) const = 0;
  virtual std::vector<CatalogModel> catalog() const = 0;
};

}  // namespace veltrani::agents
