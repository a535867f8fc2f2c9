// glTF models drawn through the world's scene: their base colour textures show, whether the
// image sits inside a .glb buffer, in a data URI or in a file beside the model.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

void write_text(const fs::path& path, const std::string& text) {
  render::test::write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A binary glTF whose binary chunk holds the quad and, after it, the PNG.
std::vector<std::uint8_t> model_glb(const std::vector<std::uint8_t>& png) {
  auto bin = quad_buffer();
  bin.resize(92 + 4);  // the image starts 4-aligned
  const std::size_t image_offset = bin.size();
  bin.insert(bin.end(), png.begin(), png.end());
  while (bin.size() % 4) bin.push_back(0);
  auto json = model_json(R"({"byteLength": )" + std::to_string(bin.size()) + "}",
                         R"(, {"buffer": 0, "byteOffset": )" + std::to_string(image_offset) +
                             R"(, "byteLength": )" + std::to_string(png.size()) + "}",
                         R"({"bufferView": 3, "mimeType": "image/png"})");
  return render::test::glb(std::move(json), std::move(bin));
}

std::string data_buffer() {
  return R"({"byteLength": 92, "uri": "data:application/octet-stream;base64,)" +
         base64(quad_buffer()) + "\"}";
}

class ModelTexture : public test::HeadlessCamera {
 protected:
  // Loads the model at `path` below `root`, spawns it in a world of its own as maps and vehicles
  // spawn models, and draws that world's scene into `target` through a camera `aim` places
  // (given the loaded scene). The picture, or none with a failure.
  std::optional<render::Image> draw_model(
      const fs::path& root, const std::string& path, render::RenderTargetHandle target,
      const std::function<render::Camera(const render::GltfScene&)>& aim) {
    render::AssetServer server(root);
    auto handle = server.load_scene(path);
    EXPECT_TRUE(handle) << handle.error();
    if (!handle) return std::nullopt;
    server.wait_all();
    const auto scene = server.shared_scene(*handle);
    EXPECT_NE(scene, nullptr) << server.error(*handle);
    if (!scene) return std::nullopt;
    framework::World world;
    const auto model = world.spawn_with(framework::Transform{}, framework::Visibility::Inherited);
    worldmap::spawn_scene(world, model, scene);
    framework::propagate_transforms(world);
    framework::propagate_visibility(world);
    view::WorldUploads uploads(root);
    auto drawn = view::extract_scene(world, *renderer_, uploads);
    EXPECT_FALSE(drawn.meshes.empty());
    drawn.clear_color = render::Color{0, 0, 0, 1};
    // Ambient light only, at the camera's inverse exposure: lit colours are the base colours.
    drawn.ambient = {render::Color{1, 1, 1, 1}, 1.0f / render::Camera{}.exposure};
    render::Camera camera = aim(*scene);
    camera.target = target;
    EXPECT_TRUE(renderer_->render(drawn, camera));
    auto image = renderer_->read_target(target, render::ReadbackKind::Color);
    EXPECT_TRUE(image) << image.error();
    world.despawn_recursive(model);
    uploads.collect(*renderer_);
    if (!image) return std::nullopt;
    return std::move(*image);
  }
};

std::array<int, 3> at(const render::Image& image, int x, int y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + std::size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

TEST_F(ModelTexture, EmbeddedDataUriAndFileImagesAreDrawnOnTheModel) {
  const fs::path root =
      fs::temp_directory_path() / ("vsr_model_texture_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto png = render::encode_png(texture_image());
  ASSERT_TRUE(png) << png.error();
  render::test::write_bytes(root / "models/poster.glb", model_glb(*png));
  write_text(
      root / "models/poster_uri.gltf",
      model_json(data_buffer(), "", R"({"uri": "data:image/png;base64,)" + base64(*png) + "\"}"));
  render::test::write_bytes(root / "models/textures/poster.png", *png);
  write_text(root / "models/poster_file.gltf",
             model_json(data_buffer(), "", R"({"uri": "textures/poster.png"})"));

  auto target = renderer_->create_render_target({128, 128});
  ASSERT_TRUE(target) << target.error();
  // The unit quad fills the middle half of the picture: pixels 32 to 96 either way.
  auto facing = [](const render::GltfScene&) {
    render::Camera camera;
    camera.projection = render::Orthographic{2.0f, -10, 10};
    camera.transform = render::Mat4::looking_at({0.5f, 0.5f, 5}, {0.5f, 0.5f, 0}, {0, 1, 0});
    return camera;
  };
  for (const char* path :
       {"models/poster.glb", "models/poster_uri.gltf", "models/poster_file.gltf"}) {
    SCOPED_TRACE(path);
    const auto image = draw_model(root, path, *target, facing);
    ASSERT_TRUE(image);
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
      const auto got = at(*image, p.x, p.y);
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], p.want[c], 2)
            << p.where << ": (" << got[0] << "," << got[1] << "," << got[2] << ")";
    }
  }
  renderer_->remove_render_target(*target);
  fs::remove_all(root);
}

// Every model the repository ships still loads and draws: framed from the front, some of the
// picture is not background.
TEST_F(ModelTexture, ShippedModelsDraw) {
  const fs::path assets = fs::path(VSR_TEST_DIR) / ".." / ".." / "assets";
  auto target = renderer_->create_render_target({96, 96});
  ASSERT_TRUE(target) << target.error();
  // Looks at the bounds of the scene's meshes from the front, above and to the right.
  auto framing = [](const render::GltfScene& scene) {
    render::Vec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    for (const auto& node : scene.nodes) {
      if (!node.mesh) continue;
      for (const auto& p : scene.meshes[*node.mesh].primitives)
        for (const auto& v : p.mesh.positions) {
          const auto w = node.world.transform_point(v);
          lo = {std::min(lo.x, w.x), std::min(lo.y, w.y), std::min(lo.z, w.z)};
          hi = {std::max(hi.x, w.x), std::max(hi.y, w.y), std::max(hi.z, w.z)};
        }
    }
    const render::Vec3 centre{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
    const float extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z, 0.01f});
    render::Camera camera;
    camera.projection = render::Orthographic{extent * 1.5f, -10 * extent, 10 * extent};
    camera.transform = render::Mat4::looking_at(
        {centre.x + extent, centre.y + extent, centre.z + extent * 2}, centre, {0, 1, 0});
    return camera;
  };
  int models = 0;
  for (const auto& entry : fs::recursive_directory_iterator(assets)) {
    const auto ext = entry.path().extension();
    if (ext != ".glb" && ext != ".gltf") continue;
    const auto path = fs::relative(entry.path(), assets).generic_string();
    SCOPED_TRACE(path);
    ++models;
    const auto image = draw_model(assets, path, *target, framing);
    ASSERT_TRUE(image);
    std::size_t covered = 0;
    for (std::size_t i = 0; i < image->pixels.size(); i += 4)
      covered += image->pixels[i] + image->pixels[i + 1] + image->pixels[i + 2] > 30;
    EXPECT_GT(covered, 50u) << "pixels drawn: " << covered;
  }
  EXPECT_GE(models, 5);
  renderer_->remove_render_target(*target);
}

}  // namespace
