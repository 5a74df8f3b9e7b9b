/*
 * Checks the directive parser, the choice among matching targets and the fallback through the
 * environment variables. The cases are tables of inputs run through Filter::parse() or
 * env_filter(), then judged by what enabled() or most_verbose() answers. The environment cases
 * change the variables of the test process itself, so their fixture clears them after each test.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace veltrani::logging {
namespace {

TEST(FilterTest, DirectivesDecideByLevelAndLongestTarget) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  // In "store=error, store::settings=debug" both targets match store::settings, and the longer one
  // wins although it comes second; store::graph matches only "store" and stays at error.
  const Case cases[] = {
      {"info", Level::Info, "store::settings", true},
      {"info", Level::Debug, "store::settings", false},
      {"WARN", Level::Warn, "x", true},
      {"warning", Level::Info, "x", false},
      {"error", Level::Warn, "x", false},
      {"off", Level::Error, "x", false},
      {"  debug  ", Level::Debug, "x", true},
      {"store=trace", Level::Trace, "store::jsonio", true},
      // Targets outside every directive stay at info.
      {"store=trace", Level::Debug, "core", false},
      {"store=trace", Level::Info, "core", true},
      {"warn,store=debug", Level::Debug, "store::jsonio", true},
      {"warn,store=debug", Level::Info, "core", false},
      {"trace,store::jsonio=off", Level::Error, "store::jsonio", false},
      {"trace,store::jsonio=off", Level::Trace, "store::settings", true},
      {"store=error, store::settings=debug", Level::Debug, "store::settings", true},
      {"store=error, store::settings=debug", Level::Warn, "store::graph", false},
      {"store", Level::Trace, "store::x", true},
      // A later directive for the same target wins.
      {"store=debug,store=error", Level::Warn, "store", false},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.text);
    // Ends the test on a list that does not parse, because the next line dereferences the result.
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " / " << c.target;
  }
}

// One bad item refuses the whole list: "info,,store=" fails for the missing level, not for the
// empty item in the middle.
TEST(FilterTest, RefusesEmptyAndMalformedLists) {
  for (const char* text : {"", "   ", "debug=store", "store=loud", "=debug", "info,,store=", "st ore=debug", "info,!"})
    EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
}

TEST(FilterTest, MostVerboseLevelAcrossDirectives) {
  EXPECT_EQ(Filter::parse("warn,store=debug")->most_verbose(), Level::Debug);
  EXPECT_EQ(Filter::parse("info")->most_verbose(), Level::Info);
  EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
}

// Restores both variables whatever a case set.
class EnvFilterTest : public ::testing::Test {
 protected:
  // Leaves both unset, so that the last row's values do not reach a later test.
  void TearDown() override {
    unsetenv("VELTRANI_LOG");
    unsetenv("SPDLOG_LEVEL");
  }
  // A null value removes the variable, which lets a row tell unset from empty; otherwise the value
  // of the row before is overwritten.
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

TEST_F(EnvFilterTest, FallsBackThroughTheVariablesToInfo) {
  struct Case {
    const char* veltrani_log;
    const char* spdlog_level;
    Level shown;   // this level passes
    Level hidden;  // the next more verbose one does not
  };
  // "nonsense" is a well-formed bare target, so it parses and SPDLOG_LEVEL is not consulted; the
  // target "any" then gets the default info. The blank and empty values do fall through to the
  // second variable.
  const Case cases[] = {
      {nullptr, nullptr, Level::Info, Level::Debug},
      {"   ", "debug", Level::Debug, Level::Trace},
      {"debug", "error", Level::Debug, Level::Trace},
      {"nonsense", "garbage", Level::Info, Level::Debug},
      {"", "warn", Level::Warn, Level::Info},
      {nullptr, "error", Level::Error, Level::Warn},
  };
  for (const auto& c : cases) {
    set("VELTRANI_LOG", c.veltrani_log);
    set("SPDLOG_LEVEL", c.spdlog_level);
    // Built anew for each row, since the variables are read during this call.
    const Filter f = env_filter();
    EXPECT_TRUE(f.enabled(c.shown, "any")) << (c.veltrani_log ? c.veltrani_log : "(unset)");
    EXPECT_FALSE(f.enabled(c.hidden, "any")) << (c.veltrani_log ? c.veltrani_log : "(unset)");
  }
}

}  // namespace
}  // namespace veltrani::logging
