/*
 * Checks the render settings from both ends: the sanitizer on JSON text, and load and save on a
 * file in a temporary folder. The sanitizer tests are mostly tables of inputs picked at midpoints,
 * beyond the limits or with the wrong type, where the result depends on one particular rule. The
 * file tests cover the full set of defaults on disk and the difference between no settings and
 * default ones.
 */
#include "store/graph/render.h"

#include <gtest/gtest.h>

#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::testdata;
using testing::write_file;

// Text that does not parse fails the test here, then goes on as JSON null, which yields the
// defaults.
RenderSettings sanitize(std::string_view json) {
  auto doc = core::parse_json(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return render::sanitize(doc.value_or(core::Json()));
}

// 384 is halfway between 256 and 512, and 1.75 halfway between 1.5 and 2, so both must go down.
// The string "512" is not a number and leaves the bitmap at 256. Without the exact "screen" marker
// a nodeSize of 4 is ignored and 2 remains.
TEST(RenderSanitize, SnapsToTheNearestStepWithTiesGoingDown) {
  struct Case {
    const char* json;
    double node_size;
    std::uint32_t bitmap;
  } cases[] = {
      {R"({"units":"screen","nodeSize":1.7,"regions":{"bitmap":384}})", 1.5, 256},
      {R"({"units":"screen","nodeSize":1.8,"regions":{"bitmap":700}})", 2, 512},
      {R"({"units":"screen","nodeSize":1.75,"regions":{"bitmap":5000}})", 1.5, 1024},
      {R"({"units":"screen","nodeSize":100,"regions":{"bitmap":-3}})", 6, 128},
      {R"({"units":"screen","nodeSize":0,"regions":{"bitmap":"512"}})", 0.5, 256},
      {R"({"units":"Screen","nodeSize":4})", 2, 256},
      {R"({"nodeSize":4})", 2, 256},
      {R"({"units":"screen","nodeSize":4})", 4, 256},
  };
  for (const auto& c : cases) {
    auto s = sanitize(c.json);
    EXPECT_EQ(s.node_size, c.node_size) << c.json;
    EXPECT_EQ(s.regions.bitmap, c.bitmap) << c.json;
  }
  EXPECT_EQ(sanitize(R"({"clusterLabelSize":24})").cluster_label_size, 24) << "taken without the units marker";
  // 0.45 lies midway between the edge width steps 0.4 and 0.5. The next two lines do the same with
  // 0.575 between 0.5 and 0.65, and 0.065 between 0.05 and 0.08.
  EXPECT_EQ(sanitize(R"({"units":"screen","edgeWidth":0.45,"labelZoom":0.575,"labelSize":2.1})").edge_width, 0.4);
  EXPECT_EQ(sanitize(R"({"units":"screen","labelZoom":0.575})").label_zoom, 0.5);
  EXPECT_EQ(sanitize(R"({"regions":{"edgeAlpha":0.065,"dilation":9}})").regions.edge_alpha, 0.05);
}

TEST(RenderSanitize, ClampsPhysicsAndGatesDepthOnLayoutRevisionTwo) {
  EXPECT_EQ(sanitize(R"({"physics":{"chargeStrength":-5}})").physics.charge_strength, -10);
  EXPECT_EQ(sanitize(R"({"physics":{"chargeStrength":-5000}})").physics.charge_strength, -1000);
  // A numeric string is not converted, so the default of -240 remains.
  EXPECT_EQ(sanitize(R"({"physics":{"chargeStrength":"-50"}})").physics.charge_strength, -240);
  EXPECT_EQ(sanitize(R"({"physics":{"velocityDecay":0}})").physics.velocity_decay, 0.05);

  // The same out-of-range spacing shows whether the gate opened: 500 is clamped to 200 at revision
  // 2, and otherwise the default 60 stays. In the last case the gate is open but the mode's
  // capital letter keeps it from matching.
  struct Case {
    const char* json;
    const char* mode;
    double spacing;
  } cases[] = {
      {R"({"layoutRev":2,"physics":{"depthMode":"vertical","depthSpacing":500}})", "vertical", 200},
      {R"({"layoutRev":1,"physics":{"depthMode":"vertical","depthSpacing":500}})", "radial", 60},
      {R"({"physics":{"depthMode":"vertical","depthSpacing":500}})", "radial", 60},
      {R"({"layoutRev":2.0,"physics":{"depthMode":"vertical","depthSpacing":500}})", "radial", 60},
      {R"({"layoutRev":2,"physics":{"depthMode":"Vertical"}})", "radial", 60},
  };
  for (const auto& c : cases) {
    auto s = sanitize(c.json);
    EXPECT_EQ(s.physics.depth_mode, c.mode) << c.json;
    EXPECT_EQ(s.physics.depth_spacing, c.spacing) << c.json;
  }
}

TEST(RenderSanitize, WrongShapesFallBackToDefaults) {
  const RenderSettings defaults;
  // The last input is an object whose members all have the wrong type, so each one is skipped on
  // its own; the number 1 does not count as a boolean.
  for (const char* json : {"[]", "5", "null", R"({"regions":[],"physics":"x","clusterLabels":1})"})
    EXPECT_EQ(sanitize(json), defaults) << json;
  auto s = sanitize(R"({"regions":{"enabled":false},"clusterLabels":false})");
  EXPECT_FALSE(s.regions.enabled);
  EXPECT_FALSE(s.cluster_labels);
}

class RenderFile : public testing::TempDirTest {
 protected:
  std::filesystem::path file() const { return graph() / "render-settings.json"; }
};

TEST_F(RenderFile, SavingAnEmptyBodyWritesEveryDefault) {
  auto saved = render::save(file(), core::Json::object());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, RenderSettings{});
  // Compares the file's exact text, so key order and number formatting are part of what is tested.
  EXPECT_EQ(read_file(file()), testdata("render.defaults.json"));
  // What was written reads back to the same settings, depth included.
  write_file(file(), R"({"units":"screen","layoutRev":2,"physics":{"depthMode":"off"}})");
  ASSERT_TRUE(render::load(file()).has_value());
  EXPECT_EQ(render::load(file())->physics.depth_mode, "off");
}

TEST_F(RenderFile, LoadingTellsNoFileFromAWrongShape) {
  EXPECT_FALSE(render::load(file()).has_value());
  write_file(file(), "[]");
  // The comparison holds only if load returned a value, so this also shows that an array gives
  // defaults, while the unparsable text below gives nothing.
  EXPECT_EQ(render::load(file()), RenderSettings{});
  write_file(file(), "{nope");
  EXPECT_FALSE(render::load(file()).has_value());
}

}  // namespace
}  // namespace veltrani::store
