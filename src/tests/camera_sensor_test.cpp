// Camera sensors rendered headless: frame grabbing through the read-back and the depth camera.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "headless_camera.hpp"
#include "log_capture.hpp"
#include "platform/render/context.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/renderer.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace {

using render::Color;
using render::Mat4;

struct Rgba {
  int r, g, b, a;
};
Rgba at(const render::Image& image, int x, int y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

class CameraSensor : public test::HeadlessCamera {
 protected:
  // An unlit red box above the view axis, 4 m in front of a camera at the origin looking at -z,
  // on a blue background.
  render::Scene red_box_scene() {
    render::Scene scene;
    scene.clear_color = Color::srgb(0, 0, 1);
    auto mesh = renderer_->add_mesh(render::make_box({0.3f, 0.3f, 0.3f}));
    render::StandardMaterial red;
    red.base_color = Color::srgb(1, 0, 0);
    red.unlit = true;
    auto material = renderer_->add_material(red);
    EXPECT_TRUE(mesh && material);
    scene.meshes.push_back({*mesh, *material, Mat4::trs({0, 0.8f, -4}, {}, {1, 1, 1})});
    return scene;
  }

  // A grabbing camera entity on a fresh target, set up as spawn_camera does.
  framework::Entity spawn_grabbing_camera(std::uint32_t w, std::uint32_t h) {
    auto target = renderer_->create_render_target({w, h});
    EXPECT_TRUE(target) << target.error();
    render::Camera cam;
    cam.transform = Mat4::looking_at({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    cam.target = *target;
    cam.active = false;
    const auto e = world_.spawn_with(cam, camera::FrameGrabber{*target, {}, {}});
    camera::setup_render_targets(world_, e, *renderer_);
    return e;
  }

  // One frame: pre-update, a consumer activates `wanted`, the cameras render, the read-back.
  void frame(const render::Scene& scene, std::initializer_list<framework::Entity> wanted) {
    camera::sync_images(world_);
    for (auto e : wanted) world_.get_mut<render::Camera>(e)->active = true;
    framework::Query<const render::Camera>(world_, 0, 0)
        .each([&](framework::Entity, const render::Camera& cam) {
          if (cam.active) {
            ASSERT_TRUE(renderer_->render(scene, cam));
          }
        });
    camera::receive_images_from_gpu(*renderer_, camera::extract_frame_grabbers(world_));
  }
};

TEST_F(CameraSensor, RedBoxReachesTheGrabbedImageTopRowFirst) {
  const auto scene = red_box_scene();
  const auto cam = spawn_grabbing_camera(128, 96);
  ASSERT_TRUE(world_.has<camera::FrameGrabberImage>(cam));

  frame(scene, {cam});
  camera::sync_images(world_);  // the next pre-update brings the frame in
  EXPECT_FALSE(world_.get<render::Camera>(cam)->active);
  const auto& image = world_.get<camera::FrameGrabberImage>(cam)->image();
  ASSERT_EQ(image.width, 128u);
  ASSERT_EQ(image.height, 96u);
  ASSERT_EQ(image.pixels.size(), 128u * 96u * 4u);
  // The box is above the view axis, so it shows in the upper half of a top-first image.
  const Rgba box = at(image, 64, 25), below = at(image, 64, 70);
  EXPECT_GT(box.r, 240);
  EXPECT_LT(box.g, 15);
  EXPECT_LT(box.b, 15);
  EXPECT_LT(below.r, 15);
  EXPECT_GT(below.b, 240);

  // The frame encodes and decodes through libpng unchanged.
  auto png = render::encode_png(image);
  ASSERT_TRUE(png) << png.error();
  auto decoded = render::decode_image(*png, "frame.png");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 128u);
  EXPECT_EQ(decoded->height, 96u);
  EXPECT_EQ(decoded->pixels, image.pixels);
}

TEST_F(CameraSensor, OnlyRequestedFramesArriveAndOnlyTheNewest) {
  auto scene = red_box_scene();
  const auto cam = spawn_grabbing_camera(100, 60);  // rows of 400 bytes: padded on the GPU side
  const auto other = spawn_grabbing_camera(100, 60);

  // Nobody asks for `other`: its image keeps its first content.
  frame(scene, {cam});
  const auto before = world_.get<camera::FrameGrabberImage>(other)->image().pixels;
  camera::sync_images(world_);
  EXPECT_EQ(world_.get<camera::FrameGrabberImage>(cam)->image().pixels.size(), 100u * 60u * 4u);
  EXPECT_EQ(world_.get<camera::FrameGrabberImage>(other)->image().pixels, before);

  // Two frames before the main world looks: only the second one, green, is seen.
  scene.clear_color = Color::srgb(1, 1, 1);
  world_.get_mut<render::Camera>(cam)->active = true;
  ASSERT_TRUE(renderer_->render(scene, *world_.get<render::Camera>(cam)));
  camera::receive_images_from_gpu(*renderer_, camera::extract_frame_grabbers(world_));
  scene.clear_color = Color::srgb(0, 1, 0);
  ASSERT_TRUE(renderer_->render(scene, *world_.get<render::Camera>(cam)));
  camera::receive_images_from_gpu(*renderer_, camera::extract_frame_grabbers(world_));
  camera::sync_images(world_);
  const Rgba corner = at(world_.get<camera::FrameGrabberImage>(cam)->image(), 99, 59);
  EXPECT_LT(corner.r, 15);
  EXPECT_GT(corner.g, 240);
}

TEST_F(CameraSensor, GrabberOnAMissingTargetIsLoggedAndNeverSetUp) {
  test::LogCapture log("vastrel_sim::camera::frame_grabber");
  render::Camera cam;
  const auto e = world_.spawn_with(cam, camera::FrameGrabber{{99, 7}, {}, {}});
  camera::setup_render_targets(world_, e, *renderer_);
  camera::setup_render_targets(world_, world_.spawn(), *renderer_);
  EXPECT_EQ(log.count("failed to set up image camera"), 2);
  EXPECT_FALSE(world_.has<camera::FrameGrabberImage>(e));
  EXPECT_TRUE(camera::extract_frame_grabbers(world_).targets.empty());
}

TEST_F(CameraSensor, DepthCameraGivesNearerPlanesSmallerCodes) {
  auto depth = renderer_->add_material(depth_camera::depth_camera_material());
  ASSERT_TRUE(depth) << depth.error().message();
  auto plane = renderer_->add_mesh(render::make_plane(1, 1));
  render::StandardMaterial grey;
  auto ordinary = renderer_->add_material(grey);
  ASSERT_TRUE(plane && ordinary);
  // Two planes facing the camera: the left one 3 m away, the right one 7 m away.
  const auto facing = render::Quat::from_axis_angle({1, 0, 0}, render::kPi / 2);
  render::Scene scene;
  for (const auto& [x, z] : {std::pair{-1.2f, -3.0f}, std::pair{1.2f * 7 / 3, -7.0f}}) {
    render::MeshInstance source{*plane, *ordinary, Mat4::trs({x, 0, z}, facing, {1, 1, 1})};
    scene.meshes.push_back(source);
    scene.meshes.push_back(depth_camera::depth_copy(source, *depth));
  }
  const auto cam = spawn_grabbing_camera(128, 96);
  world_.get_mut<render::Camera>(cam)->layers = depth_camera::kDepthLayers;
  world_.get_mut<render::Camera>(cam)->clear = render::ClearMode::Custom;
  frame(scene, {cam});
  camera::sync_images(world_);
  const auto& image = world_.get<camera::FrameGrabberImage>(cam)->image();
  const Rgba near = at(image, 32, 48), far = at(image, 96, 48);
  const double near_m = depth_camera::decode_depth(near.r, near.g, near.b);
  const double far_m = depth_camera::decode_depth(far.r, far.g, far.b);
  EXPECT_LT(near_m, far_m);
  EXPECT_NEAR(near_m, 3.0, 0.01);
  EXPECT_NEAR(far_m, 7.0, 0.01);
  EXPECT_EQ(near.a, 255);
  // Lossless encoding keeps the code: through libtiff when the platform writes TIFF, else PNG.
  auto png = render::encode_png(image);
  ASSERT_TRUE(png);
  auto decoded = render::decode_image(*png, "frame.png");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, image.pixels);
}

}  // namespace
