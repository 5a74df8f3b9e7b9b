/*
 * Checks the two steps that arguments pass through before a tool runs. The repair tests compare
 * whole JSON values before and after; the validation tests go through `expect_validation`, which
 * compares the complete list of messages, so wording, location and order are all fixed. The last
 * test covers schemas that are themselves broken: they must let the arguments through and leave a
 * log record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log.h"
#include "tools/framework/heal.h"
#include "tools/framework/registry.h"
#include "tools/framework/validate.h"

namespace veltrani::tools {
namespace {

Json parse(std::string_view text) { return core::parse_json(text).value(); }

// The arguments pass when `want` is empty, else fail with exactly its messages.
void expect_validation(const Json& schema, const char* args, const std::vector<std::string>& want,
                       const std::string& label) {
  auto r = validate::validate_arguments(schema, parse(args));
  if (want.empty()) {
    EXPECT_TRUE(r.has_value()) << label;
  } else {
    // The assertion returns from this helper alone, so the caller's loop goes on with its next
    // row. The label is what tells the rows apart, as each failure is reported from the same lines
    // here.
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), want) << label;
  }
}

TEST(Heal, RepairsOnlyTheShapesItKnows) {
  // "either" lists two types, to show which one wins, and "untyped" has a node without a type,
  // which must lead to no repair.
  const Json schema = parse(R"({"type":"object","properties":{
      "list":{"type":"array"}, "obj":{"type":"object"}, "either":{"type":["array","object"]},
      "name":{"type":"string"}, "untyped":{}}})");
  struct Case {
    const char* args;
    const char* want;
  };
  // The first three rows concern arguments that are one JSON string: an object inside is
  // unwrapped, while broken JSON and an array are left as text. The others concern single members,
  // where text that parses to the wrong kind stays text, as with an object given for "list".
  const Case cases[] = {
      {R"("{\"name\":\"x\"}")", R"({"name":"x"})"},
      {R"("{not json")", R"("{not json")"},
      {R"("[1]")", R"("[1]")"},
      {R"({"list":"[]"})", R"({"list":[]})"},
      {R"({"list":"[1,2]"})", R"({"list":[1,2]})"},
      {R"({"list":"{\"a\":1}"})", R"({"list":"{\"a\":1}"})"},
      {R"({"obj":"{\"a\":1}"})", R"({"obj":{"a":1}})"},
      {R"({"either":"{\"a\":1}"})", R"({"either":"{\"a\":1}"})"},
      {R"({"either":"[3]"})", R"({"either":[3]})"},
      {R"({"name":"\"word\""})", R"({"name":"word"})"},
      {R"({"name":"\""})", R"({"name":"\""})"},
      {R"({"name":"\"a\" and \"b\""})", R"({"name":"\"a\" and \"b\""})"},
      {R"({"other":"[1]","untyped":"[1]"})", R"({"other":"[1]","untyped":"[1]"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heal::heal_arguments(parse(c.args), schema), parse(c.want)) << c.args;
  }
  // A schema that does not ask for an object leaves string arguments alone, even when the string
  // holds a valid object.
  EXPECT_EQ(heal::heal_arguments(parse(R"("{\"a\":1}")"), parse(R"({"type":"string"})")), Json("{\"a\":1}"));
}

TEST(Validate, MessagesAndLocations) {
  // Each property carries its own kind of constraint, so that a row can break one rule at a time.
  // Only "path" is required, which is why it appears in nearly every row.
  const Json schema = parse(R"({"type":"object","properties":{
      "path":{"type":"string","minLength":1},
      "limit":{"type":"integer","minimum":1,"maximum":10},
      "mode":{"enum":["a","b"]},
      "tags":{"type":"array","items":{"type":"string"},"maxItems":2},
      "either":{"type":["string","null"]}},
    "required":["path"],"additionalProperties":false})");
  struct Case {
    const char* args;
    std::vector<std::string> want;  // empty: valid
  };
  // A fault inside a member starts with its path, such as /tags/1 for the second list element,
  // while a fault of the whole value has no prefix. The number 2.0 passes as an integer and 2.5
  // does not. In the "tags" row the element's message comes before that of the list, and two
  // unexpected properties share one message.
  const Case cases[] = {
      {R"({"path":"a"})", {}},
      {R"({"path":"a","limit":2.0})", {}},
      {R"({"path":"a","either":null})", {}},
      {R"({})", {R"("path" is a required property)"}},
      {R"({"path":"a","limit":2.5})", {R"(/limit: 2.5 is not of type "integer")"}},
      {R"({"path":"a","limit":0})", {"/limit: 0 is less than the minimum of 1"}},
      {R"({"path":"a","limit":11})", {"/limit: 11 is greater than the maximum of 10"}},
      {R"({"path":""})", {R"(/path: "" is shorter than 1 character)"}},
      {R"({"path":"a","mode":"c"})", {R"(/mode: "c" is not one of ["a","b"])"}},
      {R"({"path":"a","tags":["x",1,"y"]})",
       {"/tags/1: 1 is not of type \"string\"", R"(/tags: ["x",1,"y"] has more than 2 items)"}},
      {R"({"path":"a","either":1})", {R"(/either: 1 is not of types "string", "null")"}},
      {R"({"path":"a","x":1,"y":2})", {"Additional properties are not allowed ('x', 'y' were unexpected)"}},
      {R"("abc")", {R"("abc" is not of type "object")"}},
  };
  for (const auto& c : cases) expect_validation(schema, c.args, c.want, c.args);
}

TEST(Validate, CombinatorsAndReferences) {
  // Every integer is also a number, so the two branches of "w" overlap on purpose: 1.5 matches one
  // of them, and 2 matches both, which "oneOf" forbids.
  const Json schema = parse(R"({"$defs":{"pos":{"type":"integer","exclusiveMinimum":0}},
    "type":"object","properties":{
      "n":{"$ref":"#/$defs/pos"},
      "v":{"anyOf":[{"type":"string"},{"type":"integer"}]},
      "w":{"oneOf":[{"type":"number"},{"type":"integer"}]},
      "p":{"type":"string","pattern":"^[a-z]+$"}}})");
  struct Case {
    const char* args;
    std::vector<std::string> want;
  };
  // The row with "n" at 0 reaches its limit through the reference into "$defs", and the limit is
  // exclusive, so 0 itself fails. The message names the place in the arguments, not the place of
  // the definition.
  const Case cases[] = {
      {R"({"n":3,"v":"s","w":1.5,"p":"abc"})", {}},
      {R"({"n":0})", {"/n: 0 is less than or equal to the minimum of 0"}},
      {R"({"v":true})", {"/v: true is not valid under any of the schemas listed in the 'anyOf' keyword"}},
      {R"({"w":2})", {"/w: 2 is valid under more than one of the schemas listed in the 'oneOf' keyword"}},
      {R"({"p":"A1"})", {R"(/p: "A1" does not match "^[a-z]+$")"}},
  };
  for (const auto& c : cases) expect_validation(schema, c.args, c.want, c.args);
}

// Counts past 64 bits are as good as endless; 3.0 is 3.
TEST(Validate, CountsOfEveryWidth) {
  struct Case {
    const char* schema;
    const char* args;
    std::vector<std::string> want;
  };
  // The first limit is above the largest 64-bit value, 18446744073709551615, and the message shows
  // that it is held at that value. An upper limit of 1e300 can simply never be exceeded. The third
  // row uses the largest value itself, and 3.0 is printed as 3.
  const Case cases[] = {
      {R"({"minLength":218446744073709551616})", R"("abc")",
       {R"("abc" is shorter than 18446744073709551615 characters)"}},
      {R"({"maxLength":1e300})", R"("abc")", {}},
      {R"({"minItems":18446744073709551615})", "[]", {"[] has less than 18446744073709551615 items"}},
      {R"({"maxItems":3.0})", "[1,2,3,4]", {"[1,2,3,4] has more than 3 items"}},
  };
  for (const auto& c : cases) expect_validation(parse(c.schema), c.args, c.want, c.schema);
}

TEST(Validate, ARecursiveReferenceCompiles) {
  // "#" points back to the root, so the schema contains itself, and following the reference
  // eagerly would not end.
  const Json schema = parse(R"({"type":"object","properties":{"child":{"$ref":"#"}}})");
  EXPECT_TRUE(validate::validate_arguments(schema, parse(R"({"child":{"child":{}}})")).has_value());
  auto r = validate::validate_arguments(schema, parse(R"({"child":{"child":1}})"));
  ASSERT_FALSE(r.has_value());
  // The path grows with each pass through the reference, so the fault is found two levels down.
  EXPECT_EQ(r.error(), std::vector<std::string>{R"(/child/child: 1 is not of type "object")"});
}

TEST(Validate, ASchemaThatDoesNotCompileLetsEverythingThrough) {
  logging::ScopedCapture capture;
  // The last ones refer to schemas under names the check does not know,
  // which a reference makes schemas all the same.
  const char* const bad_schemas[] = {
      R"({"type":"strin"})",
      R"({"type":"object","required":"path"})",
      R"({"properties":{"p":{"pattern":"(unclosed"}}})",
      R"({"$ref":"#/nowhere"})",
      R"({"d":{"minLength":"x"},"$ref":"#/d"})",
      R"({"d":{"required":[1]},"properties":{"p":{"$ref":"#/d"}}})",
      R"({"d":{"type":{}},"$ref":"#/d"})",
  };
  for (const char* bad : bad_schemas) {
    // The arguments are the same for each schema and would not matter if it compiled or not; what
    // counts is that a broken schema refuses nothing.
    EXPECT_TRUE(validate::validate_arguments(parse(bad), parse(R"({"p":1})")).has_value()) << bad;
  }
  auto records = capture.records();
  // One record for each schema, no more and no fewer. The check is an assertion because the lines
  // below index the first record.
  ASSERT_EQ(records.size(), std::size(bad_schemas));
  EXPECT_EQ(records[0].level, logging::Level::Error);
  EXPECT_TRUE(records[0].message.starts_with("tool schema failed to compile: ")) << records[0].message;
}

}  // namespace
}  // namespace veltrani::tools
