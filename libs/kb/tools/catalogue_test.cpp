/*
 * Pins the tool listing as a client would see it: names, titles, hints, argument names and kinds,
 * bounds and some of the wording. The first test walks the five definitions against a table; the
 * second looks closely at single properties. Several checks compare dumped JSON or key lists, so
 * they depend on core::Json keeping keys in insertion order, and reordering the inserts in
 * catalogue.cpp can fail them.
 */
#include "kb/tools/catalogue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veltrani::kb::tools {
namespace {

TEST(KbCatalogue, FiveReadOnlyToolsInOrderWithTheirSchemas) {
  const auto defs = definitions();
  // ASSERT and not EXPECT, because the loop below indexes defs[0] to defs[4] and would run off a
  // shorter list.
  ASSERT_EQ(defs.size(), 5u);
  struct Expected {
    const char* name;
    const char* title;
    const char* properties;  // the schema's property names and their kinds
    std::optional<std::vector<std::string>> required;
  };
  const Expected expected[] = {
      {"search_knowledge", "Search knowledge", "query:string discipline:string limit:integer cursor:string",
       std::vector<std::string>{"query"}},
      {"get_node", "Get fact", "id:string", std::vector<std::string>{"id"}},
      {"list_sessions", "List sessions", "query:string discipline:string limit:integer cursor:string", std::nullopt},
      {"get_session", "Get session", "id:string fromMessage:integer limit:integer", std::vector<std::string>{"id"}},
      {"get_notebook", "Get notebook", "discipline:string", std::nullopt},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const auto json = defs[i].to_json();
    const auto& e = expected[i];
    EXPECT_EQ(json["name"], e.name);
    // Compares text, so key order and spacing count too. The doubled braces are fmt escapes for
    // single ones.
    EXPECT_EQ(json["annotations"].dump(),
              fmt::format(R"({{"title":"{}","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,)"
                          R"("openWorldHint":false}})",
                          e.title));
    const auto& schema = json["inputSchema"];
    std::vector<std::string> schema_keys;
    for (const auto& [k, v] : schema.items()) schema_keys.push_back(k);
    std::vector<std::string> want_keys{"type", "properties"};
    if (e.required) want_keys.push_back("required");
    want_keys.push_back("additionalProperties");
    EXPECT_EQ(schema_keys, want_keys) << e.name;
    EXPECT_EQ(schema["additionalProperties"], false);
    if (e.required) {
      EXPECT_EQ(schema["required"], core::Json(*e.required));
    }
    std::string properties;
    for (const auto& [k, v] : schema["properties"].items()) {
      // Builds a line such as "id:string fromMessage:integer limit:integer", so a missing, extra,
      // renamed or reordered argument shows up in one comparison.
      properties += (properties.empty() ? "" : " ") + k + ":" + v["type"].get<std::string>();
      std::vector<std::string> order;
      for (const auto& [pk, pv] : v.items()) order.push_back(pk);
      EXPECT_EQ(order.front(), "type");
      EXPECT_EQ(order.back(), "description");
    }
    EXPECT_EQ(properties, e.properties);
  }
}

TEST(KbCatalogue, BoundsAndDisciplineHintAreWritten) {
  const auto defs = definitions();
  // A reference into the schema that defs keeps alive, so defs must outlive it.
  const auto& search = (*defs[0].input_schema)["properties"];
  EXPECT_EQ(search["limit"].dump(),
            R"({"type":"integer","minimum":1,"maximum":50,"description":"Results per page (default 10)."})");
  EXPECT_EQ(search["discipline"]["description"],
            "Only facts in this discipline. A discipline id such as \"biology\", \"chemistry\", \"physics\", "
            "\"mathematics\", \"history\" or \"philosophy\"; \"unsorted\" selects untagged items.");
  const auto& session = (*defs[3].input_schema)["properties"];
  // The whole dump is compared, so this also proves that no maximum is written.
  EXPECT_EQ(session["fromMessage"].dump(),
            R"({"type":"integer","minimum":0,"description":"Position of the first message to return (default 0)."})");
  EXPECT_EQ((*defs[2].input_schema)["properties"]["limit"]["maximum"], 100);
}

}  // namespace
}  // namespace veltrani::kb::tools
