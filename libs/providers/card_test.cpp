/*
 * Checks the defaults of a new model card, the arithmetic that turns usage into micro-dollars, and
 * the fixed text and kind of an aborted request. The cost cases call cost_micros_for directly with
 * chosen rates, while the last cost test goes through cost_for_card to cover the presence of
 * prices.
 */
#include "providers/card.h"
#include "providers/error.h"

#include <limits>

#include <gtest/gtest.h>

namespace veltrani::providers {
namespace {

using engine::Pricing;
using engine::Usage;

TEST(ModelCardTest, NewCardIsTextOnlyWithThinkingOff) {
  const ModelCard card("m-1", "Model One");
  const auto caps = card.capabilities();
  EXPECT_EQ(caps.input_modalities, std::vector{engine::Modality::Text});
  EXPECT_EQ(caps.thinking_levels, std::vector{engine::ThinkingLevel::Off});
  EXPECT_FALSE(caps.supports_images());
  EXPECT_FALSE(caps.context_window.has_value());
  EXPECT_FALSE(card.pricing.has_value());
}

TEST(CostMicros, FixedOrderRoundingAndSaturation) {
  const Pricing sonnet{3, 15, 0.3, 3.75};
  struct Case {
    const char* name;
    Usage usage;
    Pricing pricing;
    std::uint64_t micros;
  } cases[] = {
      {"input and output", {std::nullopt, 1000, 500, 0, 0}, sonnet, 10'500},
      {"one token of each kind", {std::nullopt, 1, 1, 1, 1}, sonnet, 22},
      {"half rounds away from zero", {std::nullopt, 5, 0, 0, 0}, {0.1, 0, 0, 0}, 1},
      {"zero tokens", {}, sonnet, 0},
      {"negative rate", {std::nullopt, 10, 0, 0, 0}, {-1, 0, 0, 0}, 0},
      {"not a number", {std::nullopt, 10, 0, 0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0}, 0},
      {"saturates", {std::nullopt, std::numeric_limits<std::uint64_t>::max(), 0, 0, 0}, {1e9, 0, 0, 0},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(cost_micros_for(c.usage, c.pricing), c.micros) << c.name;
}

// Absent means the price is unknown, while 0 means priced but nothing used; callers can tell the
// two apart.
TEST(CostMicros, AbsentWithoutPricing) {
  ModelCard card("m", "M");
  EXPECT_EQ(cost_for_card(Usage{}, card), std::nullopt);
  card.pricing = Pricing{3, 15, 0.3, 3.75};
  EXPECT_EQ(cost_for_card(Usage{}, card), 0u);
}

TEST(ProviderErrorTest, AbortedText) {
  EXPECT_EQ(ProviderError::aborted().message(), "request was aborted");
  EXPECT_EQ(ProviderError::aborted().kind(), engine::FailureKind::Aborted);
}

}  // namespace
}  // namespace veltrani::providers
