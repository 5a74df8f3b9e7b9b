#include <gtest/gtest.h>

#include <type_traits>

#include "core/secret.h"
#include "logging/log.h"

namespace veltrani::logging {
namespace {

// A secret must not reach a log line by accident: no field can be made of one.
static_assert(!std::is_constructible_v<Field, std::string_view, core::Secret>);
static_assert(!std::is_constructible_v<Field, std::string_view, const core::Secret&>);
static_assert(std::is_constructible_v<Field, std::string_view, int>);

TEST(FieldTest, RendersValuesWhenMade) {
  ScopedCapture capture;
  info("t", "m", {{"n", 3}, {"s", std::string("x")}, {"b", true}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("n"), "3");
  EXPECT_EQ(records[0].field("b"), "true");
}

}  // namespace
}  // namespace veltrani::logging
