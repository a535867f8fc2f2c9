#pragma once
// The accelerometer: each vehicle's last linear and angular velocity and the specific force
// (change of velocity over the step minus gravity), world frame, updated after every step.

#include <optional>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"

namespace drone::acceleration {

struct Acceleration {
  std::optional<framework::Vec3> velocity;
  std::optional<framework::Vec3> angular_velocity;
  std::optional<framework::Vec3> acceleration;
};

// One update of every `Acceleration` from its entity's body; `dt` the step's length.
void update_accelerometer(framework::World& world, float dt);

// Adds the update to the physics schedule's set after the step.
framework::Plugin acceleration_plugin();

}  // namespace drone::acceleration

template <>
struct framework::Reflect<drone::acceleration::Acceleration> {
  using T = drone::acceleration::Acceleration;
  static constexpr std::string_view path = "vastrel_sim::utils::acceleration::Acceleration";
  static constexpr std::string_view short_name = "Acceleration";
  static constexpr auto members =
      std::make_tuple(member("velocity", &T::velocity),
                      member("angular_velocity", &T::angular_velocity),
                      member("acceleration", &T::acceleration));
};
