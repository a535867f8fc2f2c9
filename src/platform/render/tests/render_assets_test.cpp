// Asset paths, image codecs, glTF scenes written by the test, and the asset server.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "gltf_fixture.hpp"
#include "platform/render/asset_path.hpp"
#include "platform/render/assets.hpp"
#include "platform/render/gltf.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/nesting.hpp"
#include "render_test_support.hpp"

namespace render {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using namespace test;

class SceneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = outer.path / "assets";
    fs::create_directories(root);
    auto png = encode_png(checker());
    ASSERT_TRUE(png) << png.error();
    write_bytes(root / "models/textures/checker.png", *png);
    std::string data_uri = R"({"byteLength": 92, "uri": "data:application/octet-stream;base64,)" +
                           base64(quad_buffer()) + "\"}";
    outer.write("assets/models/city.gltf", scene_json(data_uri, "textures/checker.png"));
    write_bytes(root / "models/city.glb",
                glb(scene_json(R"({"byteLength": 92})", "textures/checker.png"), quad_buffer()));
  }
  TempDir outer{"vsr-assets"};
  fs::path root;
};

void expect_city(const GltfScene& scene) {
  ASSERT_EQ(scene.nodes.size(), 3u);
  EXPECT_EQ(scene.nodes[0].name, "Building 12");
  EXPECT_EQ(scene.nodes[1].name, "Window 3");
  EXPECT_EQ(scene.nodes[2].name, "Tree 7");
  EXPECT_EQ(scene.roots, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(scene.nodes[1].parent, std::optional<std::size_t>(0));
  EXPECT_EQ(scene.nodes[0].children, (std::vector<std::size_t>{1}));
  EXPECT_FALSE(scene.nodes[2].parent);
  // The child's world transform: parent translation, then its own quarter turn and scale 2.
  Vec3 p = scene.nodes[1].world.transform_point({1, 0, 0});
  EXPECT_NEAR(p.x, 1, 1e-5);
  EXPECT_NEAR(p.y, 2, 1e-5);
  EXPECT_NEAR(p.z, 1, 1e-5);
  Vec3 tree = scene.nodes[2].world.transform_point({0, 0, 0});
  EXPECT_NEAR(tree.x, 5, 1e-6);
  // Extras are the raw JSON text of the node.
  EXPECT_NE(scene.nodes[0].extras.find("\"osmId\""), std::string::npos) << scene.nodes[0].extras;
  EXPECT_NE(scene.nodes[0].extras.find("42"), std::string::npos);
  EXPECT_TRUE(scene.nodes[1].extras.empty());
  EXPECT_NE(scene.nodes[2].extras.find("oak"), std::string::npos);
  ASSERT_EQ(scene.nodes[1].mesh, std::optional<std::size_t>(0));
  ASSERT_EQ(scene.meshes.size(), 1u);
  ASSERT_EQ(scene.meshes[0].primitives.size(), 1u);
  const auto& mesh = scene.meshes[0].primitives[0].mesh;
  EXPECT_EQ(mesh.positions.size(), 4u);
  EXPECT_EQ(mesh.uvs.size(), 4u);
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(mesh.positions[2], (Vec3{1, 1, 0}));
  ASSERT_EQ(scene.materials.size(), 1u);
  const auto& m = scene.materials[0];
  EXPECT_EQ(m.name, "brick");
  EXPECT_EQ(m.base_color, (Color{1, 0.5f, 0.25f, 1}));
  EXPECT_FLOAT_EQ(m.roughness, 0.75f);
  EXPECT_FLOAT_EQ(m.metallic, 0.0f);
  EXPECT_TRUE(m.double_sided);
  EXPECT_NE(m.extras.find("brick"), std::string::npos);
  EXPECT_EQ(m.base_color_sampler.address_u, AddressMode::ClampToEdge);
  EXPECT_EQ(m.base_color_sampler.address_v, AddressMode::MirroredRepeat);
  EXPECT_EQ(m.base_color_sampler.filter, Filter::Nearest);
  ASSERT_EQ(m.base_color_image, std::optional<std::size_t>(0));
  ASSERT_EQ(scene.images.size(), 1u);
  EXPECT_EQ(scene.images[0]->width, 2u);
  EXPECT_EQ(scene.images[0]->pixels, checker().pixels);
}

TEST_F(SceneFiles, GltfAndGlbLoadWithNodesTransformsExtrasAndTexture) {
  for (const char* file : {"models/city.gltf", "models/city.glb"}) {
    SCOPED_TRACE(file);
    auto scene = load_gltf(root, file);
    ASSERT_TRUE(scene) << scene.error();
    expect_city(*scene);
  }
}

TEST_F(SceneFiles, PathsOutsideTheAssetFolderAreRefused) {
  outer.write("secret.gltf", "{}");
  auto png = encode_png(checker());
  write_bytes(outer.path / "secret.png", *png);
  fs::create_symlink(outer.path / "secret.gltf", root / "link.gltf");
  for (std::string path : {std::string("../secret.gltf"), std::string("models/../../secret.gltf"),
                           (outer.path / "secret.gltf").string(), std::string("link.gltf")}) {
    auto scene = load_gltf(root, path);
    ASSERT_FALSE(scene) << path;
    EXPECT_NE(scene.error().find("outside the asset folder"), std::string::npos) << scene.error();
  }
  // Files named inside a scene are confined too.
  outer.write(
      "assets/models/escape.gltf",
      scene_json(R"({"byteLength": 92, "uri": "../../secret.bin"})", "textures/checker.png"));
  write_bytes(outer.path / "secret.bin", quad_buffer());
  outer.write("assets/models/escape_image.gltf",
              scene_json(R"({"byteLength": 92, "uri": "data:application/octet-stream;base64,)" +
                             base64(quad_buffer()) + "\"}",
                         "../../secret.png"));
  for (const char* path : {"models/escape.gltf", "models/escape_image.gltf"}) {
    auto scene = load_gltf(root, path);
    ASSERT_FALSE(scene) << path;
    EXPECT_NE(scene.error().find("outside the asset folder"), std::string::npos) << scene.error();
  }
  // Inside paths with ".." that stay inside are fine.
  EXPECT_TRUE(resolve_asset_path(root, "models/../models/city.gltf"));
  EXPECT_FALSE(resolve_asset_path(root, ""));
}

TEST_F(SceneFiles, BrokenScenesAreErrors) {
  // A view that claims more bytes than the buffer holds.
  std::string short_buffer = R"({"byteLength": 40, "uri": "data:application/octet-stream;base64,)" +
                             base64(std::vector<std::uint8_t>(40, 0)) + "\"}";
  outer.write("assets/short.gltf", scene_json(short_buffer, "models/textures/checker.png"));
  outer.write("assets/not_json.gltf", "{ this is not json");
  outer.write("assets/missing_image.gltf",
              scene_json(R"({"byteLength": 92, "uri": "data:application/octet-stream;base64,)" +
                             base64(quad_buffer()) + "\"}",
                         "nowhere.png"));
  for (const char* path : {"short.gltf", "not_json.gltf", "missing_image.gltf", "absent.gltf"}) {
    auto scene = load_gltf(root, path);
    EXPECT_FALSE(scene) << path;
  }
}

// A scene of `count` entries in each of the arrays named, on one quad mesh; `extras` is the
// first node's extras.
std::string counted_scene(std::size_t meshes, std::size_t primitives, std::size_t nodes,
                          std::size_t materials, const std::string& extras = "null") {
  std::string out = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)";
  for (std::size_t i = 0; i < nodes; ++i)
    out += std::string(i ? "," : "") + R"({"mesh":0)" + (i ? "" : R"(,"extras":)" + extras) + "}";
  out += R"(],"meshes":[)";
  for (std::size_t m = 0; m < meshes; ++m) {
    out += std::string(m ? "," : "") + R"({"primitives":[)";
    for (std::size_t p = 0; p < (m ? 1 : primitives); ++p)
      out += std::string(p ? "," : "") + R"({"attributes":{"POSITION":0},"indices":1})";
    out += "]}";
  }
  out += R"(],"materials":[)";
  for (std::size_t i = 0; i < materials; ++i) out += std::string(i ? "," : "") + "{}";
  out +=
      R"(],"accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},)"
      R"({"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"}],)"
      R"("bufferViews":[{"buffer":0,"byteLength":48},{"buffer":0,"byteOffset":80,"byteLength":12}],)"
      R"("buffers":[{"byteLength":92,"uri":"data:application/octet-stream;base64,)" +
      base64(quad_buffer()) + "\"}]}";
  return out;
}

// Nesting and declared counts are checked in the text before the glTF library reads it: each
// refusal names the scene and the budget, and a scene at the budgets loads.
TEST_F(SceneFiles, NestingAndCountsAreBoundedBeforeTheLibraryReads) {
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  std::string many_values = "[0";
  for (std::size_t i = 0; i < kMaxSceneJsonValues; ++i) many_values += ",0";
  many_values += "]";
  struct Case {
    std::string file;
    std::string text;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"deep_extras.gltf", counted_scene(1, 1, 1, 0, deep),
       "cannot load scene `deep_extras.gltf`: JSON nests deeper than 128 levels at line 1"},
      {"deep_extras.glb", "", "cannot load scene `deep_extras.glb`: JSON nests deeper than 128"},
      {"primitives.gltf", counted_scene(1, kMaxScenePrimitives + 1, 1, 0),
       "more than 4096 primitives, above the budget of 4096 primitives per scene"},
      {"meshes.gltf", counted_scene(kMaxSceneMeshes + 1, 1, 1, 0),
       "more than 4096 meshes, above the budget of 4096 meshes per scene"},
      {"materials.gltf", counted_scene(1, 1, 1, kMaxSceneMaterials + 1),
       "more than 4096 materials, above the budget of 4096 materials per scene"},
      {"nodes.gltf", counted_scene(1, 1, kMaxSceneNodes + 1, 0),
       "more than 65536 nodes, above the budget of 65536 nodes per scene"},
      {"values.gltf", counted_scene(1, 1, 1, 0, many_values),
       "JSON holds more than 2000000 values at line 1"},
      {"at_the_budgets.gltf",
       counted_scene(kMaxSceneMeshes, kMaxScenePrimitives - kMaxSceneMeshes + 1, 1000,
                     kMaxSceneMaterials,
                     std::string(kMaxJsonNesting - 3, '[') + std::string(kMaxJsonNesting - 3, ']')),
       ""},
  };
  for (const auto& c : cases)
    if (!c.text.empty()) outer.write("assets/" + c.file, c.text);
  write_bytes(root / "deep_extras.glb", glb(counted_scene(1, 1, 1, 0, deep), {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto scene = load_gltf(root, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(scene) << scene.error();
      std::size_t primitives = 0;
      for (const auto& m : scene->meshes) primitives += m.primitives.size();
      EXPECT_EQ(primitives, kMaxScenePrimitives);
      EXPECT_EQ(scene->materials.size(), kMaxSceneMaterials);
    } else {
      ASSERT_FALSE(scene);
      EXPECT_NE(scene.error().find(c.error), std::string::npos) << scene.error();
    }
  }
}

TEST(ImageCodecs, RoundTripsAndRefusals) {
  Image image = checker();
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  auto back = decode_image(*png, "checker.png");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pixels, image.pixels);

  auto big = make_image(64, 48, 200, 100, 50);
  ASSERT_TRUE(big);
  auto jpeg = encode_jpeg(*big, 95);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto decoded = decode_image(*jpeg, "frame.jpg");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  EXPECT_NEAR(decoded->pixels[0], 200, 3);
  EXPECT_NEAR(decoded->pixels[1], 100, 3);
  EXPECT_EQ(decoded->pixels[3], 255);

  // A BMP through stb: 1x1, 24 bits, blue-green-red.
  std::vector<std::uint8_t> bmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0,  54, 0,  0, 0,  40,
                                   0,   0,   0,  1, 0, 0, 0, 1, 0, 0,  0,  1,  0, 24, 0,
                                   0,   0,   0,  0, 4, 0, 0, 0, 0, 0,  0,  0,  0, 0,  0,
                                   0,   0,   0,  0, 0, 0, 0, 0, 0, 30, 20, 10, 0};
  auto from_bmp = decode_image(bmp, "dot.bmp");
  ASSERT_TRUE(from_bmp) << from_bmp.error();
  EXPECT_EQ(from_bmp->pixels, (std::vector<std::uint8_t>{10, 20, 30, 255}));

  // Headers claiming more than 8192 pixels are refused before decoding.
  auto wide = make_image(8192, 1, 0, 0, 0);
  ASSERT_TRUE(wide);
  wide->width = 8200;
  wide->pixels.resize(8200 * 4);
  EXPECT_FALSE(encode_png(*wide));
  auto wide_png = encode_png(*make_image(8192, 1, 0, 0, 0));
  ASSERT_TRUE(wide_png);
  // Patch the IHDR width (bytes 16..19) to 9000 and its CRC; the size check comes before any
  // decoding.
  (*wide_png)[16] = 0, (*wide_png)[17] = 0, (*wide_png)[18] = 0x23, (*wide_png)[19] = 0x28;
  std::uint32_t crc = crc32(std::span(*wide_png).subspan(12, 17));
  for (int i = 0; i < 4; ++i) (*wide_png)[std::size_t(29 + i)] = std::uint8_t(crc >> (24 - 8 * i));
  auto refused = decode_image(*wide_png, "wide.png");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("8192"), std::string::npos) << refused.error();
  std::vector<std::uint8_t> wide_bmp = bmp;
  wide_bmp[18] = 0x28, wide_bmp[19] = 0x23;  // width 9000
  refused = decode_image(wide_bmp, "wide.bmp");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("8192"), std::string::npos) << refused.error();
  auto wide_jpeg = encode_jpeg(*make_image(16, 16, 0, 0, 0));
  ASSERT_TRUE(wide_jpeg);
  // The SOF0 frame header holds the height and width after its length and precision.
  for (std::size_t i = 0; i + 8 < wide_jpeg->size(); ++i)
    if ((*wide_jpeg)[i] == 0xFF && (*wide_jpeg)[i + 1] == 0xC0) {
      (*wide_jpeg)[i + 7] = 0x23, (*wide_jpeg)[i + 8] = 0x28;
      break;
    }
  refused = decode_image(*wide_jpeg, "wide.jpg");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("8192"), std::string::npos) << refused.error();
  EXPECT_FALSE(decode_image(std::vector<std::uint8_t>{1, 2, 3, 4}, "noise"));
  EXPECT_FALSE(decode_image({}, "empty"));
}

TEST_F(SceneFiles, AssetServerLoadsInTheBackgroundAndReports) {
  AssetServer server(root);
  auto city = server.load_scene("models/city.gltf");
  ASSERT_TRUE(city) << city.error();
  auto again = server.load_scene("models/./city.gltf");
  ASSERT_TRUE(again);
  EXPECT_EQ(*city, *again);
  auto image = server.load_image("models/textures/checker.png");
  ASSERT_TRUE(image);
  auto missing = server.load_scene("models/none.gltf");
  ASSERT_TRUE(missing);
  auto outside = server.load_image("../secret.png");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("outside the asset folder"), std::string::npos);

  auto events = server.wait_all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(server.state(*city), LoadState::Loaded);
  EXPECT_EQ(server.state(*image), LoadState::Loaded);
  EXPECT_EQ(server.state(*missing), LoadState::Failed);
  EXPECT_NE(server.error(*missing).find("none.gltf"), std::string::npos) << server.error(*missing);
  EXPECT_EQ(server.state(SceneAsset{99, {}}), LoadState::NotLoaded);
  ASSERT_NE(server.scene(*city), nullptr);
  expect_city(*server.scene(*city));
  ASSERT_NE(server.image(*image), nullptr);
  EXPECT_EQ(server.image(*image)->pixels, checker().pixels);
  EXPECT_EQ(server.scene(*missing), nullptr);
  int loaded = 0, failed = 0;
  for (const auto& e : events) {
    if (e.state == LoadState::Loaded) ++loaded;
    if (e.state == LoadState::Failed) {
      ++failed;
      EXPECT_EQ(e.path, "models/none.gltf");
    }
  }
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(server.update().empty());
  // A failed load is tried again when asked for again.
  outer.write("assets/models/none.gltf", "{\"asset\": {\"version\": \"2.0\"}}");
  auto retry = server.load_scene("models/none.gltf");
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, *missing);
  server.wait_all();
  EXPECT_EQ(server.state(*retry), LoadState::Loaded);
}

// A scene is held while a handle to it is: once the last copy goes, the next update lets it go,
// and asked for again it loads again; a scene whose handles went while it loaded is kept.
TEST_F(SceneFiles, AssetServerLetsGoOfScenesWithoutUsers) {
  AssetServer server(root);
  const std::uint32_t id = server.load_scene("models/city.gltf").value().id;  // gone at once
  server.wait_all();
  EXPECT_EQ(server.state(SceneAsset{id, {}}), LoadState::Loaded);
  ASSERT_NE(server.scene(SceneAsset{id, {}}), nullptr);

  std::optional<SceneAsset> held = server.load_scene("models/city.gltf").value();
  std::optional<SceneAsset> copy = held;
  held.reset();
  EXPECT_TRUE(server.update().empty());
  ASSERT_NE(server.scene(*copy), nullptr) << "a copy of the handle still holds it";
  copy.reset();
  EXPECT_TRUE(server.update().empty());
  EXPECT_EQ(server.state(SceneAsset{id, {}}), LoadState::NotLoaded);
  EXPECT_EQ(server.scene(SceneAsset{id, {}}), nullptr);

  // Asked for again: the same id, loaded afresh.
  auto again = server.load_scene("models/city.gltf");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(server.state(*again), LoadState::Loading);
  auto events = server.wait_all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, LoadState::Loaded);
  ASSERT_NE(server.scene(*again), nullptr);
  expect_city(*server.scene(*again));
  // A handle that outlives its server is harmless.
  auto outliving = std::make_unique<AssetServer>(root);
  std::optional<SceneAsset> kept = outliving->load_scene("models/city.gltf").value();
  outliving->wait_all();
  outliving.reset();
  kept.reset();
}

}  // namespace
}  // namespace render
