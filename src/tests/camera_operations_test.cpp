// Camera sensors from their definitions: refusals, the components a sensor gets, and frames in
// every delivery format decoding back through the format's own library.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>

#include "api/lua/mod.hpp"
#include "api/modules/camera_hooks.hpp"
#include "camera/camera_sensor.hpp"
#include "camera/frame_grabber.hpp"
#include "camera/image_encoding.hpp"
#include "depth_camera/depth_camera.hpp"
#include "depth_camera/material.hpp"
#include "drone/loading.hpp"
#include "drone/vehicle_setup.hpp"
#include "framework/hierarchy.hpp"
#include "headless_camera.hpp"
#include "render/context.hpp"
#include "render/image_io.hpp"
#include "render/renderer.hpp"
#include "utils/mesh3d.hpp"

namespace {

using api::CameraDefinition;
using api::CameraSize;
using api::ImageFormat;
constexpr float kPi = std::numbers::pi_v<float>;

class CameraOperations : public test::HeadlessCamera {
 protected:
  void SetUp() override {
    HeadlessCamera::SetUp();
    world_.insert_resource(camera::SensorRenderer{renderer_.get()});
  }
};

TEST_F(CameraOperations, RefusesBadDefinitionsBeforeAllocating) {
  const auto gone = world_.spawn();
  world_.despawn(gone);
  struct Case {
    CameraDefinition def;
    std::string error;
  };
  const std::string size_range = "is out of range: each side must be 1 to 4096 pixels";
  const std::vector<Case> cases = {
      {{.size = CameraSize{0, 480}}, "camera size 0x480 " + size_range},
      {{.size = CameraSize{640, 0}}, "camera size 640x0 " + size_range},
      {{.size = CameraSize{4097, 16}}, "camera size 4097x16 " + size_range},
      {{.size = CameraSize{16, 4097}}, "camera size 16x4097 " + size_range},
      {{.fov = 0.0f}, "camera field of view 0 is out of range"},
      {{.fov = -1.0f}, "camera field of view -1 is out of range"},
      {{.fov = kPi}, "camera field of view 3.1415927 is out of range"},
      {{.fov = std::nanf("")}, "camera field of view nan is out of range"},
      {{.format = ImageFormat::Gif}, "invalid image format: image/gif"},
      {{.format = ImageFormat::OpenExr}, "invalid image format: image/x-exr"},
      {{.parent = gone}, "parent object not found: " + api::serialize_object_id(gone)},
  };
  for (const auto& c : cases) {
    const auto before = world_.entity_count();
    auto r = camera::spawn_camera(world_, c.def);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(world_.entity_count(), before) << c.error;
  }
  // Reading refuses the same texts: formats by MIME type, the field of view by its range.
  EXPECT_EQ(api::image_format_from_mime("image/gif").error(), "invalid image format: image/gif");
  EXPECT_EQ(api::image_format_from_mime("png").error(), "invalid image format: png");
  for (const char* ok : {"image/png", "image/jpeg", "image/webp", "image/tiff", "image/bmp",
                         "image/x-tga", "image/x-portable-pixmap"})
    EXPECT_TRUE(api::image_format_from_mime(ok)) << ok;

  // Without a renderer nothing can be made, and nothing is.
  framework::World bare;
  auto r = camera::spawn_camera(bare, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no renderer for camera sensors");
  EXPECT_EQ(bare.entity_count(), 0u);
}

TEST_F(CameraOperations, SensorsGetTheirComponents) {
  auto plain = camera::spawn_camera(world_, {});
  ASSERT_TRUE(plain) << plain.error();
  const auto* cam = world_.get<render::Camera>(*plain);
  ASSERT_TRUE(cam);
  EXPECT_FALSE(cam->active);
  EXPECT_EQ(cam->layers, render::kDefaultLayers);
  EXPECT_FLOAT_EQ(std::get<render::Perspective>(cam->projection).fov_y, kPi / 4);
  EXPECT_EQ(world_.get<camera::CameraEncodingFormat>(*plain)->format, ImageFormat::Tiff);
  const auto& image = world_.get<camera::FrameGrabberImage>(*plain)->image;
  EXPECT_EQ(image.width, 768u);
  EXPECT_EQ(image.height, 576u);
  // Looks east: the world's -z.
  const auto forward = cam->transform.transform_vector({0, 0, -1});
  EXPECT_NEAR(forward.z, -1.0f, 1e-6f);

  // The boundaries themselves are accepted.
  for (const CameraDefinition& def :
       {CameraDefinition{.size = CameraSize{1, 1}, .fov = 1e-3f},
        CameraDefinition{.size = CameraSize{4096, 2}, .fov = kPi - 1e-3f}})
    EXPECT_TRUE(camera::spawn_camera(world_, def));

  auto depth = camera::spawn_camera(world_, {.depth_camera = true});
  ASSERT_TRUE(depth);
  EXPECT_EQ(world_.get<render::Camera>(*depth)->layers, depth_camera::kDepthLayers);

  // On a parent: 0.2 m ahead of and 0.1 m above its origin, and it follows the parent.
  const auto drone =
      world_.spawn_with(framework::Transform::from_xyz(5, 1, -3), framework::GlobalTransform{});
  auto mounted =
      camera::spawn_camera(world_, {.position = api::EnuVec3{0.2f, 0, 0.1f}, .parent = drone});
  ASSERT_TRUE(mounted) << mounted.error();
  framework::propagate_transforms(world_);
  camera::update_sensor_poses(world_);
  auto eye = world_.get<render::Camera>(*mounted)->transform.transform_point({0, 0, 0});
  EXPECT_NEAR(eye.x, 5.0f, 1e-5f);
  EXPECT_NEAR(eye.y, 1.1f, 1e-5f);
  EXPECT_NEAR(eye.z, -3.2f, 1e-5f);
  world_.get_mut<framework::Transform>(drone)->translation.x = 7;
  framework::propagate_transforms(world_);
  camera::update_sensor_poses(world_);
  eye = world_.get<render::Camera>(*mounted)->transform.transform_point({0, 0, 0});
  EXPECT_NEAR(eye.x, 7.0f, 1e-5f);
}

// A 4 x 3 frame of distinct pixels, alpha opaque.
render::Image test_frame() {
  render::Image image{4, 3, render::PixelFormat::Rgba8, {}};
  for (std::uint32_t i = 0; i < 12; ++i)
    image.pixels.insert(image.pixels.end(), {std::uint8_t(i * 20), std::uint8_t(255 - i * 20),
                                             std::uint8_t(i * 7), 255});
  return image;
}

std::vector<std::uint8_t> decode_tiff(const std::vector<std::uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() / "vsr-camera-frame.tiff";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  std::vector<std::uint8_t> out;
  if (tif) {
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<std::uint32_t> raster(std::size_t(w) * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
      for (auto p : raster)
        out.insert(out.end(), {std::uint8_t(TIFFGetR(p)), std::uint8_t(TIFFGetG(p)),
                               std::uint8_t(TIFFGetB(p)), std::uint8_t(TIFFGetA(p))});
    TIFFClose(tif);
  }
  std::filesystem::remove(path);
  return out;
}

// The camera plug-in serves spawn_camera to the map namespace.
TEST_F(CameraOperations, ScriptsSpawnThroughThePlugin) {
  framework::App app;
  app.add_plugin(camera::camera_sensor_plugin());
  const auto* hooks = app.world().get_resource<api::modules::CameraHooks>();
  ASSERT_TRUE(hooks && hooks->spawn_camera);
  world_.insert_resource(*hooks);
  auto vm = api::lua::create_script_state();
  ASSERT_TRUE(vm) << vm.error();
  const auto eval = [&](const std::string& code) {
    auto r = api::lua::eval_script(**vm, world_, api::EvalParams{code, std::nullopt});
    return r ? *r : api::Json{{"error", r.error()}};
  };
  const api::Json id =
      eval("return sim.map.spawn_camera({size = {w = 32, h = 16}, format = 'image/webp'})");
  ASSERT_TRUE(id.is_string()) << id.dump();
  const auto e = api::parse_object_id(id.get<std::string>());
  ASSERT_TRUE(e);
  EXPECT_EQ(world_.get<camera::FrameGrabberImage>(*e)->image.width, 32u);
  EXPECT_EQ(world_.get<camera::CameraEncodingFormat>(*e)->format, ImageFormat::WebP);
  // A refused definition reaches the script as the sensor's own error text.
  const api::Json bad = eval("return sim.map.spawn_camera({fov = 4})");
  ASSERT_TRUE(bad.is_object() && bad.contains("error")) << bad.dump();
  EXPECT_NE(bad["error"].get<std::string>().find("camera field of view 4 is out of range"),
            std::string::npos)
      << bad.dump();
}

TEST_F(CameraOperations, FramesDecodeInEveryDeliveredFormat) {
  const auto frame = test_frame();
  for (auto format : {ImageFormat::Png, ImageFormat::Bmp, ImageFormat::Tga, ImageFormat::Tiff,
                      ImageFormat::WebP}) {
    auto bytes = camera::encode_frame(frame, format);
    ASSERT_TRUE(bytes) << camera::mime_type(format) << ": " << bytes.error();
    std::vector<std::uint8_t> pixels;
    if (format == ImageFormat::Tiff) {
      pixels = decode_tiff(*bytes);
    } else if (format == ImageFormat::WebP) {
      int w = 0, h = 0;
      if (std::uint8_t* p = WebPDecodeRGBA(bytes->data(), bytes->size(), &w, &h)) {
        pixels.assign(p, p + std::size_t(w) * h * 4);
        WebPFree(p);
      }
    } else {
      auto decoded = render::decode_image(*bytes, "frame");
      ASSERT_TRUE(decoded) << camera::mime_type(format) << ": " << decoded.error();
      pixels = decoded->pixels;
    }
    EXPECT_EQ(pixels, frame.pixels) << camera::mime_type(format);
  }
  // Alpha-free formats: PPM exact in colour; JPEG close on a flat half-transparent frame, opaque.
  auto ppm = camera::encode_frame(frame, ImageFormat::Pnm);
  ASSERT_TRUE(ppm);
  auto ppm_decoded = render::decode_image(*ppm, "frame.ppm");
  ASSERT_TRUE(ppm_decoded) << ppm_decoded.error();
  EXPECT_EQ(ppm_decoded->pixels, frame.pixels);
  const auto flat = render::make_image(16, 16, 200, 40, 90, 128).value();
  auto jpeg = camera::encode_frame(flat, ImageFormat::Jpeg);
  ASSERT_TRUE(jpeg);
  auto jpeg_decoded = render::decode_image(*jpeg, "frame.jpg");
  ASSERT_TRUE(jpeg_decoded) << jpeg_decoded.error();
  ASSERT_EQ(jpeg_decoded->pixels.size(), flat.pixels.size());
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
    EXPECT_NEAR(jpeg_decoded->pixels[i], 200, 4);
    EXPECT_NEAR(jpeg_decoded->pixels[i + 1], 40, 4);
    EXPECT_NEAR(jpeg_decoded->pixels[i + 2], 90, 4);
    EXPECT_EQ(jpeg_decoded->pixels[i + 3], 255);
  }
  EXPECT_FALSE(camera::encode_frame(frame, ImageFormat::Gif));
  EXPECT_FALSE(camera::encode_frame(render::Image{}, ImageFormat::Png));
}

TEST(DepthCopies, EveryMeshOfAReadyVehicleGetsOneCopyOnLayerOne) {
  framework::App app;
  app.add_plugin(depth_camera::depth_camera_plugin());
  auto& w = app.world();
  const auto& handle = w.resource<depth_camera::DepthCameraMaterialHandle>();
  ASSERT_TRUE(handle.material);
  const auto* custom = std::get_if<render::CustomMaterial>(&handle.material->material);
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->fragment_shader, "shaders/depth_camera.glsl");

  const auto mesh = std::make_shared<render::MeshData>(render::make_box({1, 1, 1}));
  const auto vehicle = w.spawn_with(drone::DepthCameraBodyLoading{});
  const auto body = w.spawn_with(utils::Mesh3d{mesh}, framework::Transform{});
  const auto empty = w.spawn_with(framework::Transform{});
  const auto rotor = w.spawn_with(utils::Mesh3d{mesh}, framework::Transform{});
  app.update();  // the scene is still loading: nothing happens
  EXPECT_TRUE(w.has<drone::DepthCameraBodyLoading>(vehicle));
  EXPECT_TRUE(w.children(body).empty());

  w.insert(vehicle, drone::VehicleSceneInstance{{body, empty, rotor}});
  app.update();
  app.update();  // handled once
  EXPECT_FALSE(w.has<drone::DepthCameraBodyLoading>(vehicle));
  EXPECT_TRUE(w.children(empty).empty());
  for (const auto source : {body, rotor}) {
    const auto copies = w.children(source);
    ASSERT_EQ(copies.size(), 1u);
    const auto copy = copies[0];
    EXPECT_EQ(w.get<utils::Mesh3d>(copy)->mesh, mesh) << "the mesh is shared, not copied";
    EXPECT_EQ(w.get<utils::MeshMaterial3d>(copy)->material, handle.material);
    EXPECT_EQ(w.get<depth_camera::VisibleLayers>(copy)->mask, render::layer(1));
    EXPECT_EQ(w.get<framework::Transform>(copy)->translation, (framework::Vec3{}));
  }
}

}  // namespace
