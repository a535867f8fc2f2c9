#pragma once
// For window tests that look for the clear colour where no panel covers: the main view draws
// neither the world, the sky nor the ground, only the clear colour.

#include "framework/framework.hpp"
#include "platform/render/scene.hpp"
#include "vehicles/camera/follow_camera.hpp"

namespace vsr_test {

inline void add_plain_view(framework::App& app) {
  app.add_systems(framework::kUpdate, framework::system("test::plain_view", [](framework::Sys& sys) {
                    auto& w = sys.world();
                    framework::Query<const camera::FollowCamera, render::Camera>(w, 0, 0).each(
                        [&](framework::Entity e, const camera::FollowCamera&, render::Camera& c) {
                          c.layers = 0;
                          if (w.has<render::SkyCamera>(e)) sys.commands().remove<render::SkyCamera>(e);
                        });
                  }));
}

}  // namespace vsr_test
