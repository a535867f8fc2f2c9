// glTF models drawn through the world's scene: their base colour textures show, whether the
// image sits inside a .glb buffer, in a data URI or in a file beside the model.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/hierarchy.hpp"
#include "gltf_fixture.hpp"
#include "headless_camera.hpp"
#include "platform/render/assets.hpp"
#include "platform/render/image_io.hpp"
#include "vehicles/camera/world_scene.hpp"
#include "world/worldmap/map_loader.hpp"

namespace {

namespace fs = std::filesystem;
using render::test::append;
using render::test::base64;
using render::test::quad_buffer;

// Rows top first: red, green / blue, mid grey. The grey shows whether the texture is decoded
// from sRGB: sampled as linear bytes it would come out far brighter than 128.
render::Image texture_image() {
  return {2,
          2,
          render::PixelFormat::Rgba8,
          {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 255}};
}

// One unlit quad node on a material that samples image 0 with nearest filtering.
std::string model_json(const std::string& buffers, const std::string& views,
                       const std::string& image) {
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
  "extensionsUsed": ["KHR_materials_unlit"],
  "nodes": [{"name": "sign", "mesh": 0}],
  "meshes": [{"name": "quad", "primitives": [{
    "attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "indices": 2, "material": 0}]}],
  "materials": [{"name": "poster", "extensions": {"KHR_materials_unlit": {}},
    "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
  "textures": [{"source": 0, "sampler": 0}],
  "samplers": [{"wrapS": 33071, "wrapT": 33071, "magFilter": 9728, "minFilter": 9728}],
  "images": [)" +
         image + R"(],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
     "min": [0, 0, 0], "max": [1, 1, 0]},
    {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC2"},
    {"bufferView": 2, "componentType": 5123, "count": 6, "type": "SCALAR"}],
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 48},
    {"buffer": 0, "byteOffset": 48, "byteLength": 32},
    {"buffer": 0, "byteOffset": 80, "byteLength": 12})" +
         views + R"(],
  "buffers": [)" +
         buffers + "]}";
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
void write_file(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A binary glTF: the JSON chunk and one binary chunk holding the quad and the PNG.
std::vector<std::uint8_t> glb(const std::vector<std::uint8_t>& png) {
  auto bin = quad_buffer();
  bin.resize(92 + 4);  // the image starts 4-aligned
  const std::size_t image_offset = bin.size();
  bin.insert(bin.end(), png.begin(), png.end());
  while (bin.size() % 4) bin.push_back(0);
  auto json = model_json(R"({"byteLength": )" + std::to_string(bin.size()) + "}",
                         R"(, {"buffer": 0, "byteOffset": )" + std::to_string(image_offset) +
                             R"(, "byteLength": )" + std::to_string(png.size()) + "}",
                         R"({"bufferView": 3, "mimeType": "image/png"})");
  while (json.size() % 4) json.push_back(' ');
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) { append(out, std::vector<std::uint32_t>{v}); };
  out.insert(out.end(), {'g', 'l', 'T', 'F'});
  u32(2);
  u32(std::uint32_t(12 + 8 + json.size() + 8 + bin.size()));
  u32(std::uint32_t(json.size()));
  u32(0x4E4F534A);  // "JSON"
  out.insert(out.end(), json.begin(), json.end());
  u32(std::uint32_t(bin.size()));
  u32(0x004E4942);  // "BIN\0"
  out.insert(out.end(), bin.begin(), bin.end());
  return out;
}

std::string data_buffer() {
  return R"({"byteLength": 92, "uri": "data:application/octet-stream;base64,)" +
         base64(quad_buffer()) + "\"}";
}

class ModelTexture : public test::HeadlessCamera {};

TEST_F(ModelTexture, EmbeddedDataUriAndFileImagesAreDrawnOnTheModel) {
  const fs::path root =
      fs::temp_directory_path() / ("vsr_model_texture_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto png = render::encode_png(texture_image());
  ASSERT_TRUE(png) << png.error();
  write_file(root / "models/poster.glb", glb(*png));
  write_file(
      root / "models/poster_uri.gltf",
      model_json(data_buffer(), "", R"({"uri": "data:image/png;base64,)" + base64(*png) + "\"}"));
  write_file(root / "models/textures/poster.png", *png);
  write_file(root / "models/poster_file.gltf",
             model_json(data_buffer(), "", R"({"uri": "textures/poster.png"})"));

  render::AssetServer server(root);
  auto target = renderer_->create_render_target({128, 128});
  ASSERT_TRUE(target) << target.error();
  for (const char* path :
       {"models/poster.glb", "models/poster_uri.gltf", "models/poster_file.gltf"}) {
    SCOPED_TRACE(path);
    auto handle = server.load_scene(path);
    ASSERT_TRUE(handle) << handle.error();
    server.wait_all();
    const auto* scene = server.scene(*handle);
    ASSERT_NE(scene, nullptr) << server.error(*handle);

    framework::World world;
    const auto model = world.spawn_with(framework::Transform{}, framework::Visibility::Inherited);
    worldmap::spawn_scene(world, model, *scene);
    framework::propagate_transforms(world);
    framework::propagate_visibility(world);
    view::WorldUploads uploads(root);
    auto drawn = view::extract_scene(world, *renderer_, uploads);
    ASSERT_EQ(drawn.meshes.size(), 1u);
    drawn.clear_color = render::Color{0, 0, 0, 1};

    // The unit quad fills the middle half of the picture: pixels 32 to 96 either way.
    render::Camera camera;
    camera.target = *target;
    camera.projection = render::Orthographic{2.0f, -10, 10};
    camera.transform = render::Mat4::looking_at({0.5f, 0.5f, 5}, {0.5f, 0.5f, 0}, {0, 1, 0});
    ASSERT_TRUE(renderer_->render(drawn, camera));
    auto image = renderer_->read_target(*target, render::ReadbackKind::Color);
    ASSERT_TRUE(image) << image.error();
    auto at = [&](int x, int y) {
      const auto* p = &image->pixels[(std::size_t(y) * image->width + std::size_t(x)) * 4];
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // UV (0, 0), the image's top left, lies at the quad's lower left.
    struct Probe {
      const char* where;
      int x, y;
      std::array<int, 3> want;
    };
    for (const auto& p :
         {Probe{"lower left", 48, 80, {255, 0, 0}}, Probe{"lower right", 80, 80, {0, 255, 0}},
          Probe{"upper left", 48, 48, {0, 0, 255}}, Probe{"upper right", 80, 48, {128, 128, 128}},
          Probe{"outside", 10, 10, {0, 0, 0}}}) {
      const auto got = at(p.x, p.y);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[std::size_t(c)], p.want[std::size_t(c)], 2)
            << p.where << ": (" << got[0] << "," << got[1] << "," << got[2] << ")";
    }
    world.despawn_recursive(model);
    uploads.collect(*renderer_);
  }
  renderer_->remove_render_target(*target);
  fs::remove_all(root);
}

// Every model the repository ships still loads and draws: framed from the front, some of the
// picture is not background.
TEST_F(ModelTexture, ShippedModelsDraw) {
  const fs::path assets = fs::path(VSR_TEST_DIR) / ".." / ".." / "assets";
  render::AssetServer server(assets);
  auto target = renderer_->create_render_target({96, 96});
  ASSERT_TRUE(target) << target.error();
  int models = 0;
  for (const auto& entry : fs::recursive_directory_iterator(assets)) {
    const auto ext = entry.path().extension();
    if (ext != ".glb" && ext != ".gltf") continue;
    const auto path = fs::relative(entry.path(), assets).generic_string();
    SCOPED_TRACE(path);
    ++models;
    auto handle = server.load_scene(path);
    ASSERT_TRUE(handle) << handle.error();
    server.wait_all();
    const auto* scene = server.scene(*handle);
    ASSERT_NE(scene, nullptr) << server.error(*handle);

    framework::World world;
    const auto model = world.spawn_with(framework::Transform{}, framework::Visibility::Inherited);
    worldmap::spawn_scene(world, model, *scene);
    framework::propagate_transforms(world);
    framework::propagate_visibility(world);
    view::WorldUploads uploads(assets);
    auto drawn = view::extract_scene(world, *renderer_, uploads);
    ASSERT_FALSE(drawn.meshes.empty());
    drawn.clear_color = render::Color{0, 0, 0, 1};
    drawn.ambient = {render::Color{1, 1, 1, 1}, 1.0f / render::Camera{}.exposure};
    // The bounds of what is drawn, in world space.
    render::Vec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    for (const auto& node : scene->nodes) {
      if (!node.mesh) continue;
      for (const auto& p : scene->meshes[*node.mesh].primitives)
        for (const auto& v : p.mesh.positions) {
          const auto w = node.world.transform_point(v);
          lo = {std::min(lo.x, w.x), std::min(lo.y, w.y), std::min(lo.z, w.z)};
          hi = {std::max(hi.x, w.x), std::max(hi.y, w.y), std::max(hi.z, w.z)};
        }
    }
    const render::Vec3 centre{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
    const float extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z, 0.01f});
    render::Camera camera;
    camera.target = *target;
    camera.projection = render::Orthographic{extent * 1.5f, -10 * extent, 10 * extent};
    camera.transform = render::Mat4::looking_at(
        {centre.x + extent, centre.y + extent, centre.z + extent * 2}, centre, {0, 1, 0});
    ASSERT_TRUE(renderer_->render(drawn, camera));
    auto image = renderer_->read_target(*target, render::ReadbackKind::Color);
    ASSERT_TRUE(image) << image.error();
    std::size_t covered = 0;
    for (std::size_t i = 0; i < image->pixels.size(); i += 4)
      covered += image->pixels[i] + image->pixels[i + 1] + image->pixels[i + 2] > 30;
    EXPECT_GT(covered, 50u) << "pixels drawn: " << covered;
    world.despawn_recursive(model);
    uploads.collect(*renderer_);
  }
  EXPECT_GE(models, 5);
  renderer_->remove_render_target(*target);
}

}  // namespace
