#pragma once
// The proximity overlay: lines from the followed vehicle to the nearest goal, obstacle, piece of
// terrain and other vehicle, each category in its own colour.

#include <cstdint>
#include <optional>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/editor/footer.hpp"
#include "interface/ui/editor/header.hpp"
#include "interface/ui/editor/time.hpp"
#include "platform/common/demo_utils.hpp"

namespace vastrel_sim::ui::editor::proximity_overlay {

// Colours are sRGB with alpha.
struct ProximityOverlay {
  bool enabled = false;
  common::Color goal_color{0.529f, 0.808f, 0.922f, 1.0f};
  common::Color obstacle_color{1.0f, 0.0f, 0.0f, 1.0f};
  common::Color terrain_color{1.0f, 1.0f, 0.0f, 1.0f};
  common::Color vehicle_color{0.18f, 0.545f, 0.341f, 1.0f};
};

// Adds the overlay's lines for this frame to the gizmos.
void debug_proximity_sensor(framework::Sys& sys);

framework::Plugin proximity_overlay_plugin();

// Registers the interface's other settings records (time panel, header, footer, key help) with
// the run-time reflection.
void register_ui_settings_records(framework::World& world);

}  // namespace vastrel_sim::ui::editor::proximity_overlay

template <>
struct framework::Reflect<common::Color> {
  static constexpr std::string_view path = "vastrel_sim::common::Color";
  static constexpr std::string_view short_name = "Color";
  static constexpr auto members =
      std::make_tuple(member("r", &common::Color::r), member("g", &common::Color::g),
                      member("b", &common::Color::b), member("a", &common::Color::a));
};

template <>
struct framework::Reflect<vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay> {
  using T = vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay;
  static constexpr std::string_view path =
      "vastrel_sim::ui::editor::proximity_overlay::ProximityOverlay";
  static constexpr std::string_view short_name = "ProximityOverlay";
  static constexpr auto members = std::make_tuple(
      member("enabled", &T::enabled), member("goal_color", &T::goal_color),
      member("obstacle_color", &T::obstacle_color), member("terrain_color", &T::terrain_color),
      member("vehicle_color", &T::vehicle_color));
};

// The other settings records of the interface, reflected field by field.
template <>
struct framework::Reflect<vastrel_sim::ui::editor::time_panel::time::Settings> {
  using T = vastrel_sim::ui::editor::time_panel::time::Settings;
  static constexpr std::string_view path = "vastrel_sim::ui::editor::time_panel::time::Settings";
  static constexpr std::string_view short_name = "Settings";
  static constexpr auto members = std::make_tuple(
      member("enabled", &T::enabled), member("margin_top", &T::margin_top),
      member("icon_font_size", &T::icon_font_size), member("info_font_size", &T::info_font_size),
      member("line_height", &T::line_height), member("spacing", &T::spacing),
      member("spacing_before", &T::spacing_before), member("spacing_after", &T::spacing_after),
      member("height", &T::height));
};
template <>
struct framework::Reflect<vastrel_sim::ui::editor::header::Settings> {
  using T = vastrel_sim::ui::editor::header::Settings;
  static constexpr std::string_view path = "vastrel_sim::ui::editor::header::Settings";
  static constexpr std::string_view short_name = "Settings";
  static constexpr auto members = std::make_tuple(member("checked", &T::checked));
};
template <>
struct framework::Reflect<vastrel_sim::ui::editor::footer::Settings> {
  using T = vastrel_sim::ui::editor::footer::Settings;
  static constexpr std::string_view path = "vastrel_sim::ui::editor::footer::Settings";
  static constexpr std::string_view short_name = "Settings";
  static constexpr auto members = std::make_tuple(member("height", &T::height));
};
template <>
struct framework::Reflect<vastrel_sim::ui::keys::UiKeys> {
  using T = vastrel_sim::ui::keys::UiKeys;
  static constexpr std::string_view path = "vastrel_sim::ui::keys::UiKeys";
  static constexpr std::string_view short_name = "UiKeys";
  static constexpr auto members =
      std::make_tuple(member("enabled", &T::enabled), member("max_width", &T::max_width),
                      member("min_col_width", &T::min_col_width));
};
