// Day zones for tests: a fixed offset, and one offset change at a chosen
// instant (daylight-saving steps without the host's zone database).
#pragma once

#include <cstdint>
#include <string>

#include "store/review/zone.h"

namespace veltrani::store::testing {

inline constexpr std::int64_t kHourMs = 3'600'000;

class FixedZone final : public DayZone {
 public:
  explicit FixedZone(std::int64_t offset) : offset_(offset) {}
  std::string debug() const override { return "FixedZone(" + std::to_string(offset_) + ")"; }
  std::int64_t offset_ms(std::int64_t) const override { return offset_; }

 private:
  std::int64_t offset_;
};

// `before` up to (not including) the instant `at`, `after` from it on.
class StepZone final : public DayZone {
 public:
  StepZone(std::int64_t at, std::int64_t before, std::int64_t after) : at_(at), before_(before), after_(after) {}
  std::string debug() const override {
    return "StepZone(" + std::to_string(before_) + " -> " + std::to_string(after_) + " at " + std::to_string(at_) + ")";
  }
  std::int64_t offset_ms(std::int64_t t) const override { return t < at_ ? before_ : after_; }

 private:
  std::int64_t at_, before_, after_;
};

}  // namespace veltrani::store::testing
