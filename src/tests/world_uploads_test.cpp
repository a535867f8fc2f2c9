// The world's uploads: copies of one model (each placement holds its own mesh and materials)
// share one mesh and one material on the GPU and draw as one batch, exactly as they drew apart;
// anything that would draw differently gets its own, and an upload goes with its last user.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/math.hpp"
#include "headless_camera.hpp"
#include "platform/render/mesh.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/world_scene.hpp"

namespace {

using framework::Entity;

render::StandardMaterial stone() {
  render::StandardMaterial m;
  m.base_color = render::Color::srgb(0.7f, 0.6f, 0.5f);
  m.roughness = 0.8f;
  return m;
}

std::shared_ptr<const utils::MaterialAsset> asset(render::Material m) {
  return std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{std::move(m), {}});
}

class WorldUploads : public test::HeadlessCamera {
 protected:
  static Entity place(framework::World& world, std::shared_ptr<render::MeshData> mesh,
                      std::shared_ptr<const utils::MaterialAsset> material, float x) {
    framework::GlobalTransform at;
    at.value.translation = {x, 0, -6};
    return world.spawn_with(utils::Mesh3d{std::move(mesh)},
                            utils::MeshMaterial3d{std::move(material)}, at);
  }

  render::Image draw(const render::Scene& scene, render::FrameStats* stats = nullptr) {
    auto target = renderer_->create_render_target({64, 48, 1});
    EXPECT_TRUE(target);
    render::Camera camera;
    camera.transform = render::Mat4::looking_at({0, 2, 2}, {0, 0, -6}, {0, 1, 0});
    camera.target = *target;
    camera.gizmos = false;
    EXPECT_TRUE(renderer_->render(scene, camera));
    if (stats) *stats = renderer_->last_stats();
    auto image = renderer_->read_target(*target, render::ReadbackKind::Color);
    renderer_->remove_render_target(*target);
    EXPECT_TRUE(image) << image.error();
    return image ? *image : render::Image{};
  }

  static render::Scene lit(std::vector<render::MeshInstance> meshes) {
    render::Scene scene;
    scene.sun = render::DirectionalLight{};
    scene.sun->direction = render::normalize(render::Vec3{-1, -2, -0.5f});
    scene.meshes = std::move(meshes);
    return scene;
  }
};

TEST_F(WorldUploads, CopiesOfAModelShareOneUploadAndDrawAsTheyDidApart) {
  const auto box = render::make_box({0.5f, 1.0f, 0.5f});
  std::vector<Entity> copies;
  for (int i = 0; i < 4; ++i)
    copies.push_back(
        place(world_, std::make_shared<render::MeshData>(box), asset(stone()), -3.0f + 2 * i));
  view::WorldUploads uploads;
  const auto scene = view::extract_scene(world_, *renderer_, uploads);
  ASSERT_EQ(scene.meshes.size(), 4u);
  for (const auto& m : scene.meshes) {
    EXPECT_EQ(m.mesh, scene.meshes[0].mesh);
    EXPECT_EQ(m.material, scene.meshes[0].material);
  }

  // The same placements with a mesh and a material each, as they were drawn before.
  std::vector<render::MeshInstance> apart;
  for (const auto& m : scene.meshes)
    apart.push_back({*renderer_->add_mesh(box), *renderer_->add_material(stone()), m.transform});
  render::FrameStats shared_stats, apart_stats;
  const auto shared_image = draw(lit(scene.meshes), &shared_stats);
  const auto apart_image = draw(lit(apart), &apart_stats);
  EXPECT_EQ(shared_stats.draw_calls, 1u);
  EXPECT_EQ(apart_stats.draw_calls, 4u);
  EXPECT_EQ(shared_stats.triangles, apart_stats.triangles);
  EXPECT_TRUE(shared_image.pixels == apart_image.pixels) << "batched copies draw other pixels";
  for (const auto& m : apart) {
    renderer_->remove_mesh(m.mesh);
    renderer_->remove_material(m.material);
  }

  // The upload stays while any copy is in the world and goes with the last.
  const auto one = scene.meshes[0];
  for (std::size_t i = 0; i < copies.size(); ++i) {
    world_.despawn(copies[i]);
    const auto left = view::extract_scene(world_, *renderer_, uploads);
    ASSERT_EQ(left.meshes.size(), copies.size() - i - 1);
    render::FrameStats stats;
    draw(lit({one}), &stats);
    EXPECT_EQ(stats.triangles > 0, i + 1 < copies.size()) << "after removing " << i + 1;
  }
  EXPECT_EQ(uploads.mesh_count(), 0u);
}

TEST_F(WorldUploads, AnythingThatDrawsDifferentlyGetsAnUploadOfItsOwn) {
  const auto box = render::make_box({0.5f, 1.0f, 0.5f});
  struct Case {
    const char* name;
    std::function<void(render::MeshData&)> mesh;
    std::function<void(render::StandardMaterial&)> material;
  };
  const std::vector<Case> cases = {
      {"a moved vertex", [](render::MeshData& m) { m.positions[0].x += 1e-6f; }, {}},
      {"other uvs", [](render::MeshData& m) { m.uvs[0].x += 0.25f; }, {}},
      {"other indices", [](render::MeshData& m) { std::swap(m.indices[0], m.indices[1]); }, {}},
      {"no normals", [](render::MeshData& m) { m.normals.clear(); }, {}},
      {"a vertex colour",
       [](render::MeshData& m) {
         m.colors.assign(m.positions.size(), {1, 0, 0, 1});
       },
       {}},
      {"base colour", {}, [](render::StandardMaterial& m) { m.base_color.g += 0.01f; }},
      {"roughness", {}, [](render::StandardMaterial& m) { m.roughness = 0.2f; }},
      {"double sided", {}, [](render::StandardMaterial& m) { m.double_sided = true; }},
      {"blending", {}, [](render::StandardMaterial& m) { m.blend = true; }},
      {"depth layer", {}, [](render::StandardMaterial& m) { m.depth_layer = 1; }},
      {"unlit", {}, [](render::StandardMaterial& m) { m.unlit = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::World world;
    auto mesh = std::make_shared<render::MeshData>(box);
    auto material = stone();
    if (c.mesh) c.mesh(*mesh);
    if (c.material) c.material(material);
    const Entity first = place(world, std::make_shared<render::MeshData>(box), asset(stone()), -1);
    const Entity second = place(world, mesh, asset(material), 1);
    view::WorldUploads uploads;
    const auto scene = view::extract_scene(world, *renderer_, uploads);
    ASSERT_EQ(scene.meshes.size(), 2u);
    EXPECT_EQ(scene.meshes[0].mesh == scene.meshes[1].mesh, !c.mesh);
    EXPECT_EQ(scene.meshes[0].material == scene.meshes[1].material, !c.material);
    world.despawn(first);
    world.despawn(second);
    mesh.reset();
    uploads.collect(*renderer_);
    EXPECT_EQ(uploads.mesh_count(), 0u);
  }
}

}  // namespace
