// The checks the settings routes run on an incoming section before storing
// it (settings::put_section runs none of them). A refusal's message() is
// the text sent back to the learner:
//   UnknownToolKey        unknown tool key "k"; supported: research, demo, ...
//   UnknownAgentRole      unknown agent role "r"; supported: researcher, ...
//   BelowFloor            {field} below the floor of {floor}: {reason}
//   SlotWithoutModel      a settings slot write must carry a model (a thinking level alone cannot run)
//   InvalidColor          invalid color "v": colors are 3- or 6-digit hex
//   UnknownCitationStyle  unknown citation style {compact JSON}; supported: apa, mla, chicago
// Keys, roles and colours are quoted with backslash escapes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace veltrani::store {

class WriteRejection {
 public:
  struct UnknownToolKey { std::string key; std::string supported; };
  struct UnknownAgentRole { std::string role; std::string supported; };
  struct BelowFloor { std::string field; std::uint64_t floor = 0; std::string reason; };
  struct SlotWithoutModel {};
  struct InvalidColor { std::string value; };
  // The refused value as compact JSON text.
  struct UnknownCitationStyle { std::string value; };
  using Kind = std::variant<UnknownToolKey, UnknownAgentRole, BelowFloor, SlotWithoutModel, InvalidColor,
                            UnknownCitationStyle>;

  template <typename Case>
    requires(!std::same_as<std::remove_cvref_t<Case>, WriteRejection> && std::is_constructible_v<Kind, Case>)
  WriteRejection(Case&& c) : kind_(std::forward<Case>(c)) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  template <typename Case> const Case* as() const { return std::get_if<Case>(&kind_); }
  std::string message() const;

 private:
  Kind kind_;
};

namespace settings {

// Refuses unless the slot's "model" is a model reference.
std::expected<void, WriteRejection> validate_slot_write(const core::Json& slot);
std::expected<void, WriteRejection> validate_color_write(std::string_view text);
// Refuses at the first key, in order, outside research, demo, visual, pdf,
// scholar, explain. Values are not examined.
std::expected<void, WriteRejection> validate_tools_write(const core::Json& tools);
// Refuses at the first key outside researcher, demoBuilder, visualMaker,
// extractor, auditor.
std::expected<void, WriteRejection> validate_agent_models_write(const core::Json& models);
// Passes only the strings "apa", "mla" and "chicago".
std::expected<void, WriteRejection> validate_citation_style_write(const core::Json& value);
// Pass at the floors (500 and 32000) and above.
std::expected<void, WriteRejection> validate_extraction_chunk_write(std::uint64_t tokens);
std::expected<void, WriteRejection> validate_compaction_threshold_write(std::uint64_t tokens);

}  // namespace settings
}  // namespace veltrani::store
