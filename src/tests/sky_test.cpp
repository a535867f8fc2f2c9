// The procedural sky: drawn behind the scene for sky cameras only, blue by day and dark with the
// sun below the horizon; the follow camera carries the marker and the daylight cycle moves the
// sky's sun.
#include <gtest/gtest.h>

#include <cmath>

#include "headless_camera.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "vehicles/camera/follow_camera.hpp"

namespace {

using render::Color;
using render::Mat4;

struct Rgb {
  int r, g, b;
};

class Sky : public test::HeadlessCamera {
 protected:
  // The top-centre pixel of a 64 x 48 frame looking 20 degrees above the horizon.
  Rgb top_pixel(const render::Scene& scene, bool sky,
                render::Projection projection = render::Perspective{}) {
    auto target = renderer_->create_render_target({64, 48});
    EXPECT_TRUE(target);
    render::Camera cam;
    cam.projection = projection;
    cam.transform = Mat4::looking_at({0, 2, 0}, {0, 2 + std::tan(0.35f), -1}, {0, 1, 0});
    cam.target = *target;
    cam.sky = sky;
    EXPECT_TRUE(renderer_->render(scene, cam));
    auto image = renderer_->read_target(*target, render::ReadbackKind::Color);
    renderer_->remove_render_target(*target);
    EXPECT_TRUE(image) << image.error();
    const auto* p = &image->pixels[32 * 4];
    return {p[0], p[1], p[2]};
  }
};

TEST_F(Sky, DrawnForSkyCamerasBlueByDayDarkByNight) {
  render::Scene scene;
  scene.clear_color = Color::srgb(1, 0, 1);
  scene.sky = render::SkyModel{};
  scene.sky->sun_position = {0, std::cos(-0.5f), std::sin(-0.5f)};

  const Rgb plain = top_pixel(scene, false);
  EXPECT_EQ(plain.r, 255);
  EXPECT_EQ(plain.g, 0);

  const Rgb day = top_pixel(scene, true);
  EXPECT_GT(day.b, day.r + 30) << "a day sky is blue";
  EXPECT_GT(day.b, 100);

  // The main view's depth range (1 mm to 20 km) gives the same sky.
  const Rgb main_view =
      top_pixel(scene, true, render::Perspective{render::kPi / 4, 0.001f, 20000.0f});
  EXPECT_NEAR(main_view.r, day.r, 3);
  EXPECT_NEAR(main_view.g, day.g, 3);
  EXPECT_NEAR(main_view.b, day.b, 3);

  scene.sky->sun_position = {0, -1, 0};
  const Rgb night = top_pixel(scene, true);
  EXPECT_LT(night.b, day.b / 4);
}

TEST(SkyModel, FollowsTheDaylightCycle) {
  framework::App app;
  app.add_plugin(framework::default_plugins({.primary_window = std::nullopt}));
  app.add_plugin(vastrel_sim::key_bindings::key_bindings_plugin());
  app.add_plugin(camera::follow_camera_plugin());
  auto& w = app.world();
  const auto defaults = w.resource<render::SkyModel>();
  EXPECT_EQ(defaults.ray_origin.y, 6372000.0f);
  EXPECT_EQ(defaults.mie_direction, 0.758f);
  app.update();
  const auto sun = w.resource<render::SkyModel>().sun_position;
  EXPECT_NEAR(sun.y, 0.8776f, 1e-4f);
  EXPECT_NEAR(sun.z, -0.4794f, 1e-4f);
  using SkyFollow = framework::Query<const camera::FollowCamera, const render::SkyCamera>;
  EXPECT_EQ(SkyFollow(w, 0, 0).entities().size(), 1u);
  w.resource<camera::DaylightCycle>().angle = 0;
  app.update();
  EXPECT_NEAR(w.resource<render::SkyModel>().sun_position.y, 1.0f, 1e-6f);
}

}  // namespace
