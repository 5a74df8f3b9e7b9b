// The three model tiers that the settings name: strong, cheap and vision.
#pragma once

#include <cstdint>
#include <string_view>

namespace veltrani::agents::slots {

enum class Slot : std::uint8_t { Strong, Cheap, Vision };

// "strong", "cheap", "vision": the names refusals and envelopes carry.
std::string_view slot_name(Slot slot);

}  // namespace veltrani::agents::slots
