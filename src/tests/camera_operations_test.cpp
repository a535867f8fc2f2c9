// Camera sensors from their definitions: refusals, the components a sensor gets, and frames in
// every delivery format decoding back through the format's own library.

#include <ImfRgbaFile.h>
#include <avif/avif.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>

#include "framework/hierarchy.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "headless_camera.hpp"
#include "platform/objects/loading.hpp"
#include "platform/render/context.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/renderer.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/frame_requests.hpp"
#include "vehicles/camera/image_encoding.hpp"
#include "vehicles/camera/sensor_render.hpp"
#include "vehicles/drone/vehicle_setup.hpp"
#include "world/depth_camera/depth_camera.hpp"
#include "world/depth_camera/material.hpp"

namespace {

using records::CameraDefinition;
using records::CameraSize;
using records::ImageFormat;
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
      // The default 768 x 576 does not fit an icon.
      {{.format = ImageFormat::Ico}, "camera size 768x576 is too large for image/x-icon"},
      {{.size = CameraSize{257, 16}, .format = ImageFormat::Ico},
       "camera size 257x16 is too large for image/x-icon: each side must be at most 256 pixels"},
      {{.parent = gone}, "parent object not found: " + records::serialize_object_id(gone)},
  };
  for (const auto& c : cases) {
    const auto before = world_.entity_count();
    auto r = camera::spawn_camera(world_, c.def);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(world_.entity_count(), before) << c.error;
  }
  // Reading refuses the same texts: formats by MIME type, the field of view by its range.
  EXPECT_EQ(records::image_format_from_mime("png").error(), "invalid image format: png");
  EXPECT_EQ(records::image_format_from_mime("image/x-pcx ").error(),
            "invalid image format: image/x-pcx ");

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
  const auto& image = world_.get<camera::FrameGrabberImage>(*plain)->image();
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
      camera::spawn_camera(world_, {.position = records::EnuVec3{0.2f, 0, 0.1f}, .parent = drone});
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

// A scratch file of this process: the suite's tests may run side by side.
std::filesystem::path scratch_file(const char* extension) {
  return std::filesystem::temp_directory_path() /
         ("vsr-camera-frame-" + std::to_string(::getpid()) + extension);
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
  const auto path = scratch_file(".tiff");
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

// Requests are answered with the frame of the pass that renders it, with that pass's simulated
// time, every waiting request sharing one encoding of the grabbed pixels (made beside the main
// thread); a camera that goes answers its requests and gives its render target back at the next
// sensor pass.
TEST_F(CameraOperations, RequestsAnsweredInThePassThatRendersAndTargetsFreedWhenCamerasGo) {
  using Answer = std::expected<records::ImageFrame, std::string>;
  std::vector<Answer> answers;
  const auto ask = [&](framework::Entity e, std::size_t limit = SIZE_MAX) {
    return camera::request_frame(world_, e,
                                 {[&](Answer a) { answers.push_back(std::move(a)); }, limit});
  };
  world_.insert_resource(vastrel_sim::time::PhysicsTime{});
  world_.resource<vastrel_sim::time::PhysicsTime>().advance_by(std::chrono::microseconds(31250));
  const render::Scene scene;
  EXPECT_EQ(ask(world_.spawn()).error(), "unable to get camera");

  auto png = camera::spawn_camera(world_, {.size = CameraSize{32, 16}, .format = ImageFormat::Png});
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(ask(*png));
  ASSERT_TRUE(ask(*png));
  ASSERT_TRUE(ask(*png, 64));  // a reply limit the frame cannot fit in
  camera::activate_requested_cameras(world_);
  camera::render_sensor_cameras(world_, *renderer_, scene);
  // The next pass's time: the answer keeps the time of the pass that rendered.
  world_.resource<vastrel_sim::time::PhysicsTime>().advance_by(std::chrono::microseconds(15625));
  camera::finish_frame_encodings(world_);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(answers[0]->time_us, 31250u);
  EXPECT_EQ(answers[0]->mime, "image/png");
  EXPECT_EQ(answers[0]->bytes, answers[1]->bytes);  // one encoding for both
  ASSERT_TRUE(answers[0]->bytes && answers[0]->bytes->size() > 8);
  EXPECT_EQ((*answers[0]->bytes)[1], 'P');
  ASSERT_FALSE(answers[2]);
  EXPECT_NE(answers[2].error().find("camera frame of 32x16 in image/png is"), std::string::npos)
      << answers[2].error();
  EXPECT_FALSE(world_.get<render::Camera>(*png)->active);  // off until asked again

  // Nothing is answered twice, and a camera nobody asks is not drawn.
  camera::activate_requested_cameras(world_);
  EXPECT_FALSE(camera::sensor_cameras_active(world_));
  EXPECT_EQ(answers.size(), 3u);

  // Gone by itself, with the vehicle it rides on, or with the rest of the sensors at a restart.
  enum class Goes { Despawned, WithParent, Restart };
  for (const Goes how : {Goes::Despawned, Goes::WithParent, Goes::Restart}) {
    SCOPED_TRACE(int(how));
    answers.clear();
    const auto parent = world_.spawn_with(framework::Transform{}, framework::GlobalTransform{});
    auto cam = camera::spawn_camera(
        world_, {.size = CameraSize{8, 8},
                 .parent = how == Goes::WithParent ? std::optional(parent) : std::nullopt});
    ASSERT_TRUE(cam) << cam.error();
    const auto target = *world_.get<render::Camera>(*cam)->target;
    ASSERT_TRUE(ask(*cam));
    switch (how) {
      case Goes::Despawned:
        world_.despawn(*cam);
        break;
      case Goes::WithParent:
        world_.despawn_recursive(parent);
        break;
      case Goes::Restart:
        for (const auto e :
             framework::Query<const camera::SensorTargetPixels>(world_, 0, 0).entities())
          world_.despawn_recursive(e);
        break;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error(), "channel closed");
    // Freed by the renderer's next sensor pass, with its context current.
    EXPECT_TRUE(renderer_->render_target_size(target));
    camera::render_sensor_cameras(world_, *renderer_, scene);
    EXPECT_FALSE(renderer_->render_target_size(target));
    if (world_.alive(parent)) world_.despawn(parent);
  }
}

// The map namespace spawns camera sensors.
TEST_F(CameraOperations, ScriptsSpawnThroughTheMapNamespace) {
  auto vm = lua::create_script_state();
  ASSERT_TRUE(vm) << vm.error();
  const auto eval = [&](const std::string& code) {
    auto r = lua::eval_script(**vm, world_, records::EvalParams{code, std::nullopt});
    return r ? *r : records::Json{{"error", r.error()}};
  };
  const records::Json id =
      eval("return sim.map.spawn_camera({size = {w = 32, h = 16}, format = 'image/webp'})");
  ASSERT_TRUE(id.is_string()) << id.dump();
  const auto e = records::parse_object_id(id.get<std::string>());
  ASSERT_TRUE(e);
  EXPECT_EQ(world_.get<camera::FrameGrabberImage>(*e)->image().width, 32u);
  EXPECT_EQ(world_.get<camera::CameraEncodingFormat>(*e)->format, ImageFormat::WebP);
  // A refused definition reaches the script as the sensor's own error text.
  const records::Json bad = eval("return sim.map.spawn_camera({fov = 4})");
  ASSERT_TRUE(bad.is_object() && bad.contains("error")) << bad.dump();
  EXPECT_NE(bad["error"].get<std::string>().find("camera field of view 4 is out of range"),
            std::string::npos)
      << bad.dump();
}

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n = 4) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + std::size_t(i));
  return v;
}

// The container formats no Debian library reads, decoded by their published layouts.
std::vector<std::uint8_t> decode_dds(const std::vector<std::uint8_t>& b) {
  if (b.size() < 128 || std::string(b.begin(), b.begin() + 4) != "DDS " || le(b, 4) != 124 ||
      le(b, 80) != 0x41 || le(b, 88) != 32 || le(b, 92) != 0x00ff0000)
    return {};
  std::vector<std::uint8_t> out;
  for (std::size_t i = 128; i + 3 < b.size(); i += 4)
    out.insert(out.end(), {b[i + 2], b[i + 1], b[i], b[i + 3]});
  return out;
}

std::vector<std::uint8_t> decode_qoi(const std::vector<std::uint8_t>& b, std::size_t pixels) {
  if (b.size() < 22 || std::string(b.begin(), b.begin() + 4) != "qoif") return {};
  std::vector<std::uint8_t> out;
  std::array<std::array<std::uint8_t, 4>, 64> seen{};
  std::array<std::uint8_t, 4> px{0, 0, 0, 255};
  std::size_t at = 14;
  while (out.size() < pixels * 4 && at < b.size() - 8) {
    const std::uint8_t op = b[at++];
    int run = 1;
    if (op == 0xfe) {
      px = {b[at], b[at + 1], b[at + 2], px[3]};
      at += 3;
    } else if (op == 0xff) {
      px = {b[at], b[at + 1], b[at + 2], b[at + 3]};
      at += 4;
    } else if ((op & 0xc0) == 0x00) {
      px = seen[op];
    } else if ((op & 0xc0) == 0x40) {
      px[0] += ((op >> 4) & 3) - 2;
      px[1] += ((op >> 2) & 3) - 2;
      px[2] += (op & 3) - 2;
    } else if ((op & 0xc0) == 0x80) {
      const int dg = (op & 0x3f) - 32, next = b[at++];
      px[0] += dg + ((next >> 4) & 0x0f) - 8;
      px[1] += dg;
      px[2] += dg + (next & 0x0f) - 8;
    } else {
      run = (op & 0x3f) + 1;
    }
    seen[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
    for (int i = 0; i < run; ++i) out.insert(out.end(), px.begin(), px.end());
  }
  const std::vector<std::uint8_t> end{0, 0, 0, 0, 0, 0, 0, 1};
  if (b.size() < 8 || !std::equal(end.begin(), end.end(), b.end() - 8)) return {};
  return out;
}

std::vector<std::uint8_t> decode_pcx(const std::vector<std::uint8_t>& b) {
  if (b.size() < 128 || b[0] != 0x0a || b[2] != 1 || b[3] != 8 || b[65] != 3) return {};
  const std::uint32_t w = le(b, 8, 2) + 1, h = le(b, 10, 2) + 1, line = le(b, 66, 2);
  std::vector<std::uint8_t> planes;
  for (std::size_t at = 128; at < b.size();) {
    std::size_t n = 1;
    if ((b[at] & 0xc0) == 0xc0) n = b[at++] & 0x3f;
    planes.insert(planes.end(), n, b.at(at++));
  }
  if (planes.size() != std::size_t(line) * 3 * h) return {};
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        out.push_back(c == 3 ? 255 : planes[(std::size_t(y) * 3 + std::size_t(c)) * line + x]);
  return out;
}

std::uint8_t to_srgb8(float linear) {
  const float c =
      linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return std::uint8_t(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f));
}

std::vector<std::uint8_t> decode_exr(const std::vector<std::uint8_t>& bytes) {
  const auto path = scratch_file(".exr");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::vector<std::uint8_t> out;
  try {
    Imf::RgbaInputFile file(path.c_str());
    const auto box = file.dataWindow();
    const int w = box.max.x - box.min.x + 1, h = box.max.y - box.min.y + 1;
    std::vector<Imf::Rgba> pixels(std::size_t(w) * h);
    file.setFrameBuffer(pixels.data(), 1, std::size_t(w));
    file.readPixels(box.min.y, box.max.y);
    for (const auto& p : pixels)
      out.insert(out.end(), {to_srgb8(p.r), to_srgb8(p.g), to_srgb8(p.b),
                             std::uint8_t(std::lround(float(p.a) * 255.0f))});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::filesystem::remove(path);
  return out;
}

std::vector<std::uint8_t> decode_avif(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  avifImage* image = avifImageCreateEmpty();
  avifDecoder* decoder = avifDecoderCreate();
  if (avifDecoderReadMemory(decoder, image, bytes.data(), bytes.size()) == AVIF_RESULT_OK) {
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    avifRGBImageAllocatePixels(&rgb);
    if (avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK)
      out.assign(rgb.pixels, rgb.pixels + std::size_t(rgb.rowBytes) * rgb.height);
    avifRGBImageFreePixels(&rgb);
  }
  avifDecoderDestroy(decoder);
  avifImageDestroy(image);
  return out;
}

std::vector<std::uint8_t> decode_hdr(const std::vector<std::uint8_t>& bytes) {
  int w = 0, h = 0, n = 0;
  float* p = stbi_loadf_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
  std::vector<std::uint8_t> out;
  if (!p) return out;
  for (int i = 0; i < w * h * 4; ++i)
    out.push_back(i % 4 == 3 ? std::uint8_t(std::lround(p[i] * 255)) : to_srgb8(p[i]));
  stbi_image_free(p);
  return out;
}

// The RGB (and alpha) of two frames agree within `tolerance`.
void expect_close(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                  int tolerance, bool alpha, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i % 4 == 3 && !alpha) {
      EXPECT_EQ(got[i], 255) << what << " at " << i;
      continue;
    }
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
  }
}

enum class Decoder { Stb, Tiff, WebP, Dds, Ico, Qoi, Pcx, Exr, Avif, Hdr };

// A frame in `format` decoded by that format's own library (or its published layout), with the
// containers' headers checked against the frame's size.
std::vector<std::uint8_t> decode_frame(Decoder decoder, const std::vector<std::uint8_t>& bytes,
                                       std::uint32_t width, std::uint32_t height,
                                       const std::string& what) {
  std::vector<std::uint8_t> pixels;
  switch (decoder) {
    case Decoder::Stb: {
      auto decoded = render::decode_image(bytes, "frame");
      EXPECT_TRUE(decoded) << what << ": " << decoded.error();
      if (decoded) pixels = decoded->pixels;
      break;
    }
    case Decoder::Tiff:
      pixels = decode_tiff(bytes);
      break;
    case Decoder::WebP: {
      int w = 0, h = 0;
      if (std::uint8_t* p = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h)) {
        pixels.assign(p, p + std::size_t(w) * h * 4);
        WebPFree(p);
      }
      break;
    }
    case Decoder::Dds:
      EXPECT_EQ(le(bytes, 12), height) << "height";
      EXPECT_EQ(le(bytes, 16), width) << "width";
      pixels = decode_dds(bytes);
      break;
    case Decoder::Ico: {
      EXPECT_GT(bytes.size(), 22u);
      if (bytes.size() <= 22) break;
      EXPECT_EQ(le(bytes, 0), 0x10000u) << "an icon";
      EXPECT_EQ(le(bytes, 4, 2), 1u) << "one image";
      EXPECT_EQ(bytes[6], width % 256);
      EXPECT_EQ(bytes[7], height % 256);
      EXPECT_EQ(le(bytes, 18), 22u);
      EXPECT_EQ(le(bytes, 14), bytes.size() - 22);
      auto decoded =
          render::decode_image(std::span<const std::uint8_t>(bytes).subspan(22), "icon entry");
      EXPECT_TRUE(decoded) << decoded.error();
      if (decoded) pixels = decoded->pixels;
      break;
    }
    case Decoder::Qoi:
      pixels = decode_qoi(bytes, std::size_t(width) * height);
      break;
    case Decoder::Pcx:
      pixels = decode_pcx(bytes);
      break;
    case Decoder::Exr:
      pixels = decode_exr(bytes);
      break;
    case Decoder::Avif:
      pixels = decode_avif(bytes);
      break;
    case Decoder::Hdr:
      pixels = decode_hdr(bytes);
      break;
  }
  return pixels;
}

struct FormatCase {
  ImageFormat format;
  Decoder decoder;
  int tolerance;  // per channel
  bool alpha;     // the format keeps alpha
};
const std::vector<FormatCase>& format_cases() {
  static const std::vector<FormatCase> cases = {
      {ImageFormat::Png, Decoder::Stb, 0, true},
      {ImageFormat::Bmp, Decoder::Stb, 0, true},
      {ImageFormat::Tga, Decoder::Stb, 0, true},
      {ImageFormat::Tiff, Decoder::Tiff, 0, true},
      {ImageFormat::WebP, Decoder::WebP, 0, true},
      {ImageFormat::Pnm, Decoder::Stb, 0, false},
      {ImageFormat::Gif, Decoder::Stb, 0, false},
      {ImageFormat::Dds, Decoder::Dds, 0, true},
      {ImageFormat::Ico, Decoder::Ico, 0, true},
      {ImageFormat::Qoi, Decoder::Qoi, 0, true},
      {ImageFormat::Pcx, Decoder::Pcx, 0, false},
      {ImageFormat::OpenExr, Decoder::Exr, 1, true},
      {ImageFormat::Avif, Decoder::Avif, 1, true},
      // One shared exponent per pixel: a channel far below the brightest keeps few bits.
      {ImageFormat::Hdr, Decoder::Hdr, 16, false},
  };
  return cases;
}

TEST_F(CameraOperations, FramesDecodeInEveryDeliveredFormat) {
  const auto frame = test_frame();
  for (const FormatCase& c : format_cases()) {
    const std::string what(camera::mime_type(c.format));
    auto bytes = camera::encode_frame(frame, c.format);
    ASSERT_TRUE(bytes) << what << ": " << bytes.error();
    const auto pixels = decode_frame(c.decoder, *bytes, frame.width, frame.height, what);
    expect_close(pixels, frame.pixels, c.tolerance, c.alpha, what);
  }

  // JPEG: close on a flat half-transparent frame, opaque.
  const auto flat = render::make_image(16, 16, 200, 40, 90, 128).value();
  auto jpeg = camera::encode_frame(flat, ImageFormat::Jpeg);
  ASSERT_TRUE(jpeg);
  auto jpeg_decoded = render::decode_image(*jpeg, "frame.jpg");
  ASSERT_TRUE(jpeg_decoded) << jpeg_decoded.error();
  auto flat_opaque = flat.pixels;
  for (std::size_t i = 3; i < flat_opaque.size(); i += 4) flat_opaque[i] = 255;
  expect_close(jpeg_decoded->pixels, flat_opaque, 4, true, "image/jpeg");

  // A frame of many colours still makes a GIF: each pixel lands on a nearby palette colour.
  render::Image ramp{64, 64, render::PixelFormat::Rgba8, {}};
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      ramp.pixels.insert(ramp.pixels.end(),
                         {std::uint8_t(x * 4), std::uint8_t(y * 4), std::uint8_t(x + y), 255});
  auto gif = camera::encode_frame(ramp, ImageFormat::Gif);
  ASSERT_TRUE(gif) << gif.error();
  auto gif_decoded = render::decode_image(*gif, "ramp.gif");
  ASSERT_TRUE(gif_decoded) << gif_decoded.error();
  expect_close(gif_decoded->pixels, ramp.pixels, 26, true, "many-colour GIF");

  // Runs longer than one code: QOI and PCX on a flat 100 x 2 frame.
  const auto wide = render::make_image(100, 2, 0, 0, 0, 255).value();
  for (auto format : {ImageFormat::Qoi, ImageFormat::Pcx}) {
    auto bytes = camera::encode_frame(wide, format);
    ASSERT_TRUE(bytes);
    expect_close(format == ImageFormat::Qoi ? decode_qoi(*bytes, 200) : decode_pcx(*bytes),
                 wide.pixels, 0, true, std::string(camera::mime_type(format)) + " runs");
  }

  EXPECT_FALSE(camera::encode_frame(render::Image{}, ImageFormat::Png));
  const auto big = render::make_image(257, 1, 0, 0, 0, 255).value();
  EXPECT_FALSE(camera::encode_frame(big, ImageFormat::Ico));
}

// A depth camera as a definition makes it: where it sees no surface its frame holds the
// no-surface code, white, and every format delivers that code unchanged beside a distance.
TEST_F(CameraOperations, DepthFramesKeepTheNoSurfaceCodeInEveryFormat) {
  auto depth = renderer_->add_material(depth_camera::depth_camera_material());
  ASSERT_TRUE(depth) << depth.error().message();
  auto plane = renderer_->add_mesh(render::make_plane(1, 1));
  ASSERT_TRUE(plane);
  // A plane facing the camera 4 m ahead, over the left half of the view; sky elsewhere.
  render::Scene scene;
  const auto facing = render::Quat::from_axis_angle({1, 0, 0}, kPi / 2);
  scene.meshes.push_back(depth_camera::depth_copy(
      {*plane, *depth, render::Mat4::trs({-1, 0, -4}, facing, {1, 1, 1})}, *depth));
  auto cam = camera::spawn_camera(world_, {.size = CameraSize{16, 12}, .depth_camera = true});
  ASSERT_TRUE(cam) << cam.error();
  world_.get_mut<render::Camera>(*cam)->active = true;
  ASSERT_TRUE(renderer_->render(scene, *world_.get<render::Camera>(*cam)));
  camera::receive_images_from_gpu(*renderer_, camera::extract_frame_grabbers(world_));
  camera::sync_images(world_);
  const auto& frame = world_.get<camera::FrameGrabberImage>(*cam)->image();
  ASSERT_EQ(frame.pixels.size(), 16u * 12u * 4u);
  auto rgba = [](const std::vector<std::uint8_t>& pixels, std::size_t x, std::size_t y) {
    const auto* p = &pixels.at((y * 16 + x) * 4);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const auto surface = rgba(frame.pixels, 3, 6);
  EXPECT_NEAR(depth_camera::decode_depth(surface[0], surface[1], surface[2]), 4.0, 0.006);
  for (auto [x, y] : {std::pair{14, 6}, std::pair{3, 0}, std::pair{15, 11}}) {
    EXPECT_EQ(rgba(frame.pixels, x, y), (std::array<int, 4>{255, 255, 255, 255}));
    const auto sky = rgba(frame.pixels, x, y);
    EXPECT_TRUE(std::isinf(depth_camera::decode_depth(sky[0], sky[1], sky[2])));
  }

  for (const FormatCase& c : format_cases()) {
    const std::string what(camera::mime_type(c.format));
    auto bytes = camera::encode_frame(frame, c.format);
    ASSERT_TRUE(bytes) << what << ": " << bytes.error();
    const auto pixels = decode_frame(c.decoder, *bytes, 16, 12, what);
    ASSERT_EQ(pixels.size(), frame.pixels.size()) << what;
    for (auto [x, y] : {std::pair{14, 6}, std::pair{3, 0}}) {
      const auto sky = rgba(pixels, x, y);
      EXPECT_EQ((sky[0] << 16 | sky[1] << 8 | sky[2]), int(depth_camera::kNoSurfaceCode))
          << what << " at " << x << "," << y;
      EXPECT_EQ(sky[3], 255) << what;
    }
    const auto near = rgba(pixels, 3, 6);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(near[k], surface[k], c.tolerance) << what;
  }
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
