// How the map view draws: sizes, cluster labels, shaded regions and the
// force layout, kept in the graph folder's "render-settings.json". One
// sanitizer guards every value on its way in and out: each known key is
// taken when it has the right type and snapped to its step table or clamped
// into its range, and falls back to its default otherwise; unknown keys are
// dropped. Sizes count only under "units" "screen" and the depth settings
// only at "layoutRev" 2 (the JSON integer), so files of older layouts fall
// back to the defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "store/errors/store_error.h"

namespace veltrani::store {

struct RenderRegions {
  double dilation = 20;
  double blur = 40;
  std::uint32_t bitmap = 256;
  double edge_alpha = 0.2;
  bool enabled = true;

  friend bool operator==(const RenderRegions&, const RenderRegions&) = default;
};

struct RenderPhysics {
  double charge_strength = -240;
  double link_strength = 1;
  double link_distance = 40;
  double gravity = 0.12;
  double cluster_pull = 0.15;
  double velocity_decay = 0.4;
  std::string depth_mode = "radial";  // "vertical", "radial" or "off"
  double depth_strength = 0.8;
  double depth_spacing = 60;
  double depth_base_radius = 220;

  friend bool operator==(const RenderPhysics&, const RenderPhysics&) = default;
};

// Defaults on construction; "units" is always "screen", "layoutRev" 2.
struct RenderSettings {
  double node_size = 2;
  double edge_width = 1;
  double arrow_length = 2;
  double label_zoom = 1.3;
  double label_size = 3;
  bool cluster_labels = true;
  double cluster_label_size = 14;
  RenderRegions regions;
  RenderPhysics physics;

  friend bool operator==(const RenderSettings&, const RenderSettings&) = default;
};

// The file's and the routes' form: every key, in a fixed order.
core::Json to_json(const RenderSettings& settings);

namespace render {

// Any JSON value in, settings out; never fails.
RenderSettings sanitize(const core::Json& value);
// Absent when the file is missing, unreadable or not JSON (the last logged
// as a warning); JSON that is not an object gives the defaults.
std::optional<RenderSettings> load(const std::filesystem::path& path);
// Sanitizes `value`, replaces the file atomically and gives what it wrote.
std::expected<RenderSettings, StoreError> save(const std::filesystem::path& path, const core::Json& value);

}  // namespace render
}  // namespace veltrani::store
