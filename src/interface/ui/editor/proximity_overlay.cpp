#include "interface/ui/editor/proximity_overlay.hpp"

#include "platform/gizmos/gizmos.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/physics/physics.hpp"
#include "platform/render/scene.hpp"

namespace vastrel_sim::ui::editor::proximity_overlay {

void register_ui_settings_records(framework::World& world) {
  framework::register_reflected<time_panel::time::Settings>(world, true);
  framework::register_reflected<header::Settings>(world, true);
  framework::register_reflected<footer::Settings>(world, true);
  framework::register_reflected<keys::UiKeys>(world, true);
}

namespace {

render::Color linear(const common::Color& c) { return render::Color::srgb(c.r, c.g, c.b, c.a); }

}  // namespace

void debug_proximity_sensor(framework::Sys& sys) {
  const auto* overlay = sys.get_resource<ProximityOverlay>();
  if (!overlay || !overlay->enabled) return;
  auto* physics = sys.get_resource<physics::PhysicsContext>();
  auto* gizmos = sys.get_resource<gizmos::Gizmos>();
  if (!physics) return;
  const struct {
    std::uint32_t group;
    const common::Color& color;
  } categories[] = {
      {physics::group_bit(5), overlay->goal_color},
      {physics::group_bit(3), overlay->obstacle_color},
      {physics::group_bit(2), overlay->terrain_color},
      {physics::group_bit(4), overlay->vehicle_color},
  };
  for (const auto& c : categories) {
    sys.query<const camera::ActiveVehicle, const framework::Transform>().each(
        [&](framework::Entity e, const camera::ActiveVehicle&, const framework::Transform& t) {
          const auto hit = physics::nearest_point_anywhere(*physics, t.translation, c.group, e);
          if (hit && gizmos && gizmos->enabled) gizmos->line(t.translation, *hit, linear(c.color));
        });
  }
}

framework::Plugin proximity_overlay_plugin() {
  return {
      "proximity_overlay_plugin", [](framework::App& app) {
        framework::register_reflected<common::Color>(app.world(), false);
        framework::register_reflected<ProximityOverlay>(app.world(), true);
        app.world().init_resource<ProximityOverlay>();
        app.world().init_resource<gizmos::Gizmos>();
        app.add_systems(
            framework::kUpdate,
            framework::system("vastrel_sim::ui::editor::proximity_overlay::debug_proximity_sensor",
                              debug_proximity_sensor));
      }};
}

}  // namespace vastrel_sim::ui::editor::proximity_overlay
