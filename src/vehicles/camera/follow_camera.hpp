#pragma once
// The main 3-D view: an orbit camera that follows the active vehicle's heading, the sun, and the
// keys that choose which vehicle is active (in the order of their VehicleIndex).

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/objects/view_camera.hpp"

namespace camera {

struct SunLight {};

// Set by the editor, when there is one: its one-shot (input: entity) that selects the vehicle
// the user has switched to.
struct SelectOnSwitch {
  framework::SystemId set;
};

struct CameraFollowState {
  bool following = true;
};

// The sun angle, radians about +x. Nothing in the program changes it; tools may.
struct DaylightCycle {
  float angle = -0.5f;
};

// The orbit pivot for a vehicle: its translation and scale, and only its heading (pitch and roll
// never reach the camera). A vehicle pointing straight up gives the heading -z.
framework::Transform follow_target(const framework::Transform& vehicle);

struct Sun {
  framework::Vec3 position;  // towards the sun
  framework::Quat rotation;  // the light's rotation
  float illuminance = 0;     // lux
};
Sun sun_for(float angle);

// Vehicles in switching order: by index ascending, equal indices the larger entity first.
void sort_for_switching(std::vector<std::pair<framework::Entity, VehicleIndex>>& vehicles);

// The position in switching order that becomes active: from `current` (none: 0), one back for
// `previous`, one on for `next`, wrapping around.
std::size_t switch_position(std::optional<std::size_t> current, std::size_t count, bool previous,
                            bool next);

// What the view orbits while no vehicle is followed: the middle of the map's objects on the
// ground, and the radius around it that holds them all.
struct MapFrame {
  framework::Vec3 centre{};
  float radius = 0;
};
MapFrame map_frame(const std::vector<framework::Vec3>& points);
// The orbit distance at which a radius fits the view (never closer than a street's width).
float framing_distance(float radius);
// The orbit's elevation when it first frames the map, radians (12°).
inline constexpr float kFramingElevation = 0.20943951f;

framework::Plugin follow_camera_plugin();

}  // namespace camera

// The sun can be turned from the inspector.
template <>
struct framework::Reflect<camera::DaylightCycle> {
  static constexpr std::string_view path = "vastrel_sim::camera::DaylightCycle";
  static constexpr std::string_view short_name = "DaylightCycle";
  static constexpr bool tuple_struct = true;
  static constexpr auto members = std::make_tuple(member("0", &camera::DaylightCycle::angle));
};
