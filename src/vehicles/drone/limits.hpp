#pragma once
// A vehicle's limits and the largest contact force it has met.

#include <optional>

namespace drone {

struct DroneProperties {
  std::optional<float> max_force;
  std::optional<float> max_linvel;
  std::optional<float> max_angvel;
};

namespace events {
struct MaxForceReached {
  float value = 0;
};
}  // namespace events

}  // namespace drone
