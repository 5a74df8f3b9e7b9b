/*
 * Turns untrusted JSON into RenderSettings and back. Loading and saving both pass through
 * sanitize, which starts from the defaults and overwrites a field only when its key holds the
 * right type, after snapping or clamping the value. The small helpers share that contract: they
 * leave the field they are given untouched when the key is absent or mistyped. to_json writes the
 * two markers that sanitize looks for, so saved sizes and depth settings are accepted when read
 * again.
 */
#include "store/graph/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "store/jsonio/jsonio.h"

namespace veltrani::store {
namespace {

using Steps = std::span<const double>;

// The step tables must stay in ascending order, because snap settles ties by position. Each
// default in render.h is also an entry of its table, so a saved default reads back unchanged; a
// new default should keep to that.
constexpr std::array<double, 11> kStepsA = {0.5, 0.75, 1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6};
constexpr std::array<double, 11> kStepsB = {0.25, 0.4, 0.5, 0.6, 0.8, 1, 1.25, 1.5, 2, 2.5, 3};
constexpr std::array<double, 11> kStepsC = {0.4, 0.5, 0.65, 0.8, 1, 1.3, 1.6, 2, 2.5, 3, 4};
constexpr std::array<double, 11> kStepsD = {1, 1.5, 2, 2.25, 2.5, 3, 3.5, 4, 5, 6, 8};
constexpr std::array<double, 11> kStepsE = {8, 9, 10, 11, 12, 14, 16, 18, 21, 24, 28};
constexpr std::array<double, 11> kDilation = {5, 8, 10, 12, 16, 20, 25, 30, 40, 50, 60};
constexpr std::array<double, 11> kBlur = {10, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120};
constexpr std::array<double, 4> kBitmap = {128, 256, 512, 1024};
constexpr std::array<double, 11> kEdgeAlpha = {0.02, 0.05, 0.08, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.7, 0.9};

// The pointer refers into `object` and is valid only as long as that object lives unchanged.
const core::Json* member(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON number of any kind, else none.
std::optional<double> number(const core::Json& object, const char* key) {
  const core::Json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The nearest step; a tie goes to the smaller (earlier) step.
double snap(double value, Steps steps) {
  // The strict comparison below lets a later step win only when it is closer. For 1.75 in kStepsA,
  // 1.5 and 2 are both 0.25 away, so 1.5 stays. A value beyond either end gets the end step, such
  // as 100 giving 6. `steps` must not be empty.
  double best = steps.front();
  for (double step : steps)
    if (std::abs(value - step) < std::abs(value - best)) best = step;
  return best;
}

void snapped(const core::Json& object, const char* key, Steps steps, double& field) {
  if (auto n = number(object, key)) field = snap(*n, steps);
}

void clamped(const core::Json& object, const char* key, double lo, double hi, double& field) {
  if (auto n = number(object, key)) field = std::clamp(*n, lo, hi);
}

void flag(const core::Json& object, const char* key, bool& field) {
  const core::Json* v = member(object, key);
  if (v != nullptr && v->is_boolean()) field = v->get<bool>();
}

}  // namespace

core::Json to_json(const RenderSettings& s) {
  core::Json regions = core::Json::object();
  regions["dilation"] = s.regions.dilation;
  regions["blur"] = s.regions.blur;
  regions["bitmap"] = s.regions.bitmap;
  regions["edgeAlpha"] = s.regions.edge_alpha;
  regions["enabled"] = s.regions.enabled;

  core::Json physics = core::Json::object();
  physics["chargeStrength"] = s.physics.charge_strength;
  physics["linkStrength"] = s.physics.link_strength;
  physics["linkDistance"] = s.physics.link_distance;
  physics["gravity"] = s.physics.gravity;
  physics["clusterPull"] = s.physics.cluster_pull;
  physics["velocityDecay"] = s.physics.velocity_decay;
  physics["depthMode"] = s.physics.depth_mode;
  physics["depthStrength"] = s.physics.depth_strength;
  physics["depthSpacing"] = s.physics.depth_spacing;
  physics["depthBaseRadius"] = s.physics.depth_base_radius;

  core::Json out = core::Json::object();
  // Both markers are constants rather than settings. Without them sanitize would ignore the sizes
  // and the depth settings of the file just written. The revision has to be an integer, since 2.0
  // is not accepted.
  out["units"] = "screen";
  out["layoutRev"] = std::uint32_t{2};
  out["nodeSize"] = s.node_size;
  out["edgeWidth"] = s.edge_width;
  out["arrowLength"] = s.arrow_length;
  out["labelZoom"] = s.label_zoom;
  out["labelSize"] = s.label_size;
  out["clusterLabels"] = s.cluster_labels;
  out["clusterLabelSize"] = s.cluster_label_size;
  out["regions"] = std::move(regions);
  out["physics"] = std::move(physics);
  return out;
}

namespace render {

RenderSettings sanitize(const core::Json& value) {
  RenderSettings out;
  if (!value.is_object()) return out;

  const core::Json* units = member(value, "units");
  // The match is exact, so "Screen" does not count. The type is checked first because get_ref
  // throws on a value that is not a string.
  const bool screen_units = units != nullptr && units->is_string() && units->get_ref<const std::string&>() == "screen";
  const core::Json* rev = member(value, "layoutRev");
  // A floating-point 2.0 fails is_number_integer, so it does not open the depth settings.
  const bool layout_rev_2 = rev != nullptr && rev->is_number_integer() && rev->get<std::int64_t>() == 2;

  if (screen_units) {
    snapped(value, "nodeSize", kStepsA, out.node_size);
    snapped(value, "edgeWidth", kStepsB, out.edge_width);
    snapped(value, "arrowLength", kStepsA, out.arrow_length);
    snapped(value, "labelZoom", kStepsC, out.label_zoom);
    snapped(value, "labelSize", kStepsD, out.label_size);
  }
  // The cluster label settings and the regions are read whether or not the units marker is
  // present.
  flag(value, "clusterLabels", out.cluster_labels);
  snapped(value, "clusterLabelSize", kStepsE, out.cluster_label_size);

  if (const core::Json* regions = member(value, "regions"); regions != nullptr && regions->is_object()) {
    snapped(*regions, "dilation", kDilation, out.regions.dilation);
    snapped(*regions, "blur", kBlur, out.regions.blur);
    // The field is an integer, so it can't go through snapped, which writes a double. Snapping
    // comes before the cast, so a negative or huge input is already one of the table's whole
    // numbers: -3 becomes 128 and 5000 becomes 1024.
    if (auto n = number(*regions, "bitmap")) out.regions.bitmap = static_cast<std::uint32_t>(snap(*n, kBitmap));
    snapped(*regions, "edgeAlpha", kEdgeAlpha, out.regions.edge_alpha);
    flag(*regions, "enabled", out.regions.enabled);
  }

  if (const core::Json* physics = member(value, "physics"); physics != nullptr && physics->is_object()) {
    auto& p = out.physics;
    // The charge range is entirely negative: -5 lies above the upper bound and becomes -10, and
    // -5000 becomes -1000.
    clamped(*physics, "chargeStrength", -1000, -10, p.charge_strength);
    clamped(*physics, "linkStrength", 0, 2, p.link_strength);
    clamped(*physics, "linkDistance", 5, 200, p.link_distance);
    clamped(*physics, "gravity", 0, 1, p.gravity);
    clamped(*physics, "clusterPull", 0, 1, p.cluster_pull);
    clamped(*physics, "velocityDecay", 0.05, 0.95, p.velocity_decay);
    if (layout_rev_2) {
      if (const core::Json* mode = member(*physics, "depthMode"); mode != nullptr && mode->is_string()) {
        const auto& m = mode->get_ref<const std::string&>();
        // An unknown mode is skipped rather than treated as an error, which leaves the default
        // "radial".
        if (m == "vertical" || m == "radial" || m == "off") p.depth_mode = m;
      }
      clamped(*physics, "depthStrength", 0, 2, p.depth_strength);
      clamped(*physics, "depthSpacing", 10, 200, p.depth_spacing);
      clamped(*physics, "depthBaseRadius", 50, 600, p.depth_base_radius);
    }
  }
  return out;
}

std::optional<RenderSettings> load(const std::filesystem::path& path) {
  auto value = jsonio::read_json_lenient<core::Json>(path);
  // No value means there was nothing usable to read; readable JSON of the wrong shape still yields
  // defaults through sanitize.
  if (!value) return std::nullopt;
  return sanitize(*value);
}

std::expected<RenderSettings, StoreError> save(const std::filesystem::path& path, const core::Json& value) {
  // The sanitized settings, not the caller's JSON, are both written and returned, so the caller
  // sees snapped and clamped values. A failed write returns the error instead.
  RenderSettings settings = sanitize(value);
  if (auto ok = jsonio::write_json_atomic(path, to_json(settings)); !ok) return std::unexpected(std::move(ok.error()));
  return settings;
}

}  // namespace render
}  // namespace veltrani::store
