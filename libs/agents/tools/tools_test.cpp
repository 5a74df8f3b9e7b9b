/*
 * Pins down the lenient schema's exact serialized form, its effect on validation, and the text of
 * a refusal. Shapes are compared as compact strings, so key order counts as well as content. The
 * strict schema of the registry serves as the reference, both for structure and for what it turns
 * away.
 */
#include "agents/tools/tools.h"

#include <gtest/gtest.h>

#include "agents/tools/testing/test_support.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;

TEST(LenientSchema, ShapeAndOrder) {
  EXPECT_EQ(compact(object_schema_lenient({})), R"({"type":"object","properties":{},"required":[]})");
  // An optional entry appears under "properties" but not in "required".
  EXPECT_EQ(compact(object_schema_lenient({{"a", json(R"({"type":"string"})"), false}})),
            R"({"type":"object","properties":{"a":{"type":"string"}},"required":[]})");
  const std::vector<SchemaEntry> entries = {
      {"kind", json(R"({"type":"string","enum":["short","essay"]})"), true},
      {"prompt", json(R"({"type":"string"})"), true},
      {"rubric", json(R"({"type":"array","items":{"type":"object","properties":{"x":{"type":"string"}}}})"), false},
  };
  // The two required names keep entry order, and the nested "items" object comes through
  // unchanged.
  EXPECT_EQ(compact(object_schema_lenient(entries)),
            R"({"type":"object","properties":{"kind":{"type":"string","enum":["short","essay"]},)"
            R"("prompt":{"type":"string"},"rubric":{"type":"array","items":{"type":"object",)"
            R"("properties":{"x":{"type":"string"}}}}},"required":["kind","prompt"]})");
  // The strict form differs by its last key only.
  auto strict = tools::registry::object_schema(entries);
  strict.erase("additionalProperties");
  // Building both forms from the same entries means a new key in the strict schema would show up
  // here only if the lenient one failed to follow.
  EXPECT_EQ(strict, object_schema_lenient(entries));
}

TEST(LenientSchema, ExtraTopLevelKeysPass) {
  const std::vector<SchemaEntry> entries = {{"prompt", json(R"({"type":"string"})"), true}};
  const auto args = json(R"({"prompt":"p","aside":1})");
  EXPECT_TRUE(tools::validate::validate_arguments(object_schema_lenient(entries), args));
  // The same arguments fail here because of "aside" alone; the next check shows that leniency does
  // not excuse a missing required key.
  EXPECT_FALSE(tools::validate::validate_arguments(tools::registry::object_schema(entries), args));
  EXPECT_FALSE(tools::validate::validate_arguments(object_schema_lenient(entries), json("{}")));
}

TEST(InvalidInput, JoinsProblemsInOrder) {
  auto out = invalid("problem", {"statement must not be empty", "b"});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.details.is_null());
  EXPECT_EQ(text_of(out), "Invalid tool input for tool problem: statement must not be empty; b");
}

}  // namespace
}  // namespace veltrani::agents
