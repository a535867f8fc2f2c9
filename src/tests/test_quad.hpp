#pragma once
// The small quadrotor the uav script's on_load builds, built by hand for tests that do not
// run the script: a 27 g body and four rotors whose thrust constant holds a hover at 41 rad/s.

#include <gtest/gtest.h>

#include "platform/records/definitions.hpp"
#include "framework/framework.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/builder.hpp"

namespace vsr_test {

inline void build_test_quad(framework::World& w, framework::Entity v) {
  records::ColliderDefinition body;
  body.shape.shape = records::ShapeCuboid{0.04f, 0.04f, 0.01f, std::nullopt};
  body.mass = 0.027f;
  EXPECT_TRUE(drone::add_collider(w, v, body));
  const float f[] = {1, 1, -1, -1}, l[] = {1, -1, 1, -1};
  const records::PropellerDirection d[] = {
      records::PropellerDirection::CounterClockwise, records::PropellerDirection::Clockwise,
      records::PropellerDirection::Clockwise, records::PropellerDirection::CounterClockwise};
  for (int i = 0; i < 4; ++i) {
    const framework::Entity rotor = w.spawn();
    w.set_parent(rotor, v);
    EXPECT_TRUE(drone::add_propeller(w, v, rotor,
                                     {{0.03f * f[i], 0.03f * l[i], 0.01f},
                                      d[i],
                                      {0, 0, 1},
                                      0.027f * 9.81f / (4 * 41.0f * 41.0f),
                                      1e-6f,
                                      100.0f,
                                      300.0f}));
  }
  w.insert(v, drone::acceleration::Acceleration{});
}

}  // namespace vsr_test
