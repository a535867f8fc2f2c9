// The procedural sky: drawn behind the scene for sky cameras only, blue by day and dark with the
// sun below the horizon; the follow camera carries the marker and the daylight cycle moves the
// sky's sun.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// Nishita's single scattering along one view ray, as the sky shader computes it, in double
// precision: the reference for what the drawn sky shows.
std::array<double, 3> scattered(const render::SkyModel& m, std::array<double, 3> dir) {
  using V = std::array<double, 3>;
  auto dot = [](V a, V b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  auto along = [](V o, V d, double t) {
    return V{o[0] + d[0] * t, o[1] + d[1] * t, o[2] + d[2] * t};
  };
  auto sphere = [&](V o, V d, double r) -> std::pair<double, double> {
    const double b = dot(d, o), c = dot(o, o) - r * r, disc = b * b - c;
    if (disc < 0) return {1e9, -1e9};
    return {-b - std::sqrt(disc), -b + std::sqrt(disc)};
  };
  const V origin{m.ray_origin.x, m.ray_origin.y, m.ray_origin.z};
  const double sl = std::sqrt(dot({m.sun_position.x, m.sun_position.y, m.sun_position.z},
                                  {m.sun_position.x, m.sun_position.y, m.sun_position.z}));
  const V sun{m.sun_position.x / sl, m.sun_position.y / sl, m.sun_position.z / sl};
  const V beta{m.rayleigh_coefficient.x, m.rayleigh_coefficient.y, m.rayleigh_coefficient.z};
  auto [start, end] = sphere(origin, dir, m.atmosphere_radius);
  if (start > end) return {0, 0, 0};
  start = std::max(start, 0.0);
  if (auto [g0, g1] = sphere(origin, dir, m.planet_radius); g0 < g1 && g0 > 0)
    end = std::min(end, g0);
  const int primary = 16, light = 8;
  const double step = (end - start) / primary, mu = dot(dir, sun), g = m.mie_direction;
  const double rayleigh_phase = 3.0 / (16.0 * render::kPi) * (1 + mu * mu);
  const double mie_phase = 3.0 / (8.0 * render::kPi) * ((1 - g * g) * (1 + mu * mu)) /
                           ((2 + g * g) * std::pow(std::max(1 + g * g - 2 * mu * g, 1e-6), 1.5));
  V rayleigh{}, mie{};
  double depth_r = 0, depth_m = 0;
  for (int i = 0; i < primary; ++i) {
    const V p = along(origin, dir, start + (i + 0.5) * step);
    const double h = std::sqrt(dot(p, p)) - m.planet_radius;
    const double hr = std::exp(-h / m.rayleigh_scale_height) * step;
    const double hm = std::exp(-h / m.mie_scale_height) * step;
    depth_r += hr;
    depth_m += hm;
    const double light_step = std::max(sphere(p, sun, m.atmosphere_radius).second, 0.0) / light;
    double lr = 0, lm = 0;
    bool lit = true;
    for (int j = 0; j < light && lit; ++j) {
      const V q = along(p, sun, (j + 0.5) * light_step);
      const double hq = std::sqrt(dot(q, q)) - m.planet_radius;
      lit = hq >= 0;
      lr += std::exp(-hq / m.rayleigh_scale_height) * light_step;
      lm += std::exp(-hq / m.mie_scale_height) * light_step;
    }
    if (!lit) continue;
    for (int c = 0; c < 3; ++c) {
      const double a =
          std::exp(-(beta[c] * (depth_r + lr) + m.mie_coefficient * 1.1 * (depth_m + lm)));
      rayleigh[c] += hr * a;
      mie[c] += hm * a;
    }
  }
  V out;
  for (int c = 0; c < 3; ++c)
    out[c] = m.sun_intensity *
             (rayleigh_phase * beta[c] * rayleigh[c] + mie_phase * m.mie_coefficient * mie[c]);
  return out;
}

int srgb_byte(double radiance) {
  const double c = std::clamp(1 - std::exp(-radiance), 0.0, 1.0);
  const double e = c < 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
  return int(std::lround(e * 255));
}

// The sky is looked up from a table made once per sky model: it must still show what the
// scattering gives along each ray, overhead, at the horizon, towards and away from the sun.
TEST_F(Sky, DrawnSkyMatchesTheScatteringAlongEachRay) {
  render::Scene scene;
  scene.sky = render::SkyModel{};
  scene.sky->sun_position = {0.3f, 0.35f, -0.8f};
  auto target = renderer_->create_render_target({64, 48});
  ASSERT_TRUE(target);
  struct Case {
    float yaw, pitch;  // radians; yaw 0 looks along -z, the sun's side
  };
  const Case cases[] = {{0.0f, 0.02f}, {0.0f, 0.3f}, {0.4f, 0.6f},   {1.5f, 0.05f},
                        {2.5f, 0.2f},  {3.1f, 1.2f}, {-2.0f, 0.01f}, {0.0f, -0.1f}};
  for (const auto& c : cases) {
    const render::Vec3 forward{-std::sin(c.yaw) * std::cos(c.pitch), std::sin(c.pitch),
                               -std::cos(c.yaw) * std::cos(c.pitch)};
    render::Camera cam;
    cam.transform = Mat4::looking_at({0, 2, 0}, render::Vec3{0, 2, 0} + forward, {0, 1, 0});
    cam.target = *target;
    cam.sky = true;
    ASSERT_TRUE(renderer_->render(scene, cam));
    auto image = renderer_->read_target(*target, render::ReadbackKind::Color);
    ASSERT_TRUE(image) << image.error();
    // Pixel (32, 24) from the top: half a pixel right of and below the image's centre.
    const double half_h = std::tan(render::kPi / 8), half_w = half_h * 64.0 / 48.0;
    const double x = (32.5 / 64 * 2 - 1) * half_w, y = (1 - 24.5 / 48 * 2) * half_h;
    const render::Vec3 right = cam.transform.transform_vector({1, 0, 0});
    const render::Vec3 up = cam.transform.transform_vector({0, 1, 0});
    std::array<double, 3> dir{forward.x + right.x * x + up.x * y,
                              forward.y + right.y * x + up.y * y,
                              forward.z + right.z * x + up.z * y};
    const double n = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    for (auto& d : dir) d /= n;
    const auto expected = scattered(*scene.sky, dir);
    const auto* p = &image->pixels[(24 * 64 + 32) * 4];
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(int(p[ch]), srgb_byte(expected[ch]), 3)
          << "yaw " << c.yaw << " pitch " << c.pitch << " channel " << ch;
  }
  renderer_->remove_render_target(*target);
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
