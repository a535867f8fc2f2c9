// The world's uploads: copies of one model (which hold the asset side's one decoded mesh and
// materials of their own) share one mesh and one material on the GPU and draw as one batch,
// exactly as they drew apart; anything that would draw differently gets its own, and an upload
// goes with its last user. In the running program, copies of a placed model, a drone or a goal
// make one upload however often they are placed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "app_view.hpp"
#include "framework/math.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "headless_camera.hpp"
#include "platform/records/object_id.hpp"
#include "platform/render/mesh.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_requests.hpp"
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
  // One decoded mesh, as the asset side gives every copy of a model; materials of their own.
  auto decoded = std::make_shared<render::MeshData>(box);
  std::vector<Entity> copies;
  for (int i = 0; i < 4; ++i)
    copies.push_back(place(world_, decoded, asset(stone()), -3.0f + 2 * i));
  const std::weak_ptr<render::MeshData> held = decoded;
  decoded.reset();  // the copies are its only holders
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
  EXPECT_TRUE(held.expired()) << "the uploads keep the decoded mesh";
}

TEST_F(WorldUploads, AnythingThatDrawsDifferentlyGetsAnUploadOfItsOwn) {
  const auto box = render::make_box({0.5f, 1.0f, 0.5f});
  struct Case {
    const char* name;
    std::function<void(render::MeshData&)> mesh;
    std::function<void(render::StandardMaterial&)> material;
  };
  const std::vector<Case> cases = {
      // A mesh decoded apart (another file) draws its own upload even with the same bytes.
      {"another decoded mesh", [](render::MeshData&) {}, {}},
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
    auto shared = std::make_shared<render::MeshData>(box);
    auto mesh = shared;
    auto material = stone();
    if (c.mesh) {
      mesh = std::make_shared<render::MeshData>(box);
      c.mesh(*mesh);
    }
    if (c.material) c.material(material);
    const Entity first = place(world, shared, asset(stone()), -1);
    const Entity second = place(world, mesh, asset(material), 1);
    view::WorldUploads uploads;
    const auto scene = view::extract_scene(world, *renderer_, uploads);
    ASSERT_EQ(scene.meshes.size(), 2u);
    EXPECT_EQ(scene.meshes[0].mesh == scene.meshes[1].mesh, !c.mesh);
    EXPECT_EQ(scene.meshes[0].material == scene.meshes[1].material, !c.material);
    world.despawn(first);
    world.despawn(second);
    mesh.reset();
    shared.reset();
    uploads.collect(*renderer_);
    EXPECT_EQ(uploads.mesh_count(), 0u);
  }
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The headless program in this process, run from the repository root (its models and vehicle
// scripts), its frames stepped by the test.
struct Program : test::AppView {
  struct InRepoRoot {
    fs::path old = fs::current_path();
    InRepoRoot() { fs::current_path(fs::path(VSR_TEST_DIR) / "../.."); }
    ~InRepoRoot() { fs::current_path(old); }
  } root;

  Program() {
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    args.bind.port = 0;
    vastrel_sim::build_simulator(app, args);
  }
  framework::World& world() { return app.world(); }
  // Runs frames until `done` or 30 s of wall time (models load on worker threads meanwhile).
  bool until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      app.update();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  Entity object(const std::string& lua) {
    auto& vm = *world().resource<lua::LuaResource>().vm;
    auto r = lua::eval_script(vm, world(), records::EvalParams{"return " + lua, std::nullopt});
    EXPECT_TRUE(r && r->is_string()) << lua << ": " << (r ? r->dump() : r.error());
    if (!r || !r->is_string()) return {};
    auto id = records::parse_object_id(r->get<std::string>());
    EXPECT_TRUE(id) << id.error();
    return id.value_or(Entity{});
  }
  // Whether the scene of every object has been spawned below it.
  bool shown(const std::vector<Entity>& objects) {
    for (const Entity e : objects) {
      bool mesh = false;
      std::vector<Entity> below{e};
      while (!below.empty() && !mesh) {
        const Entity at = below.back();
        below.pop_back();
        mesh = world().has<utils::Mesh3d>(at);
        for (const Entity c : world().children(at)) below.push_back(c);
      }
      if (!mesh) return false;
    }
    return true;
  }
  // Draws a frame of `camera` through the program's sensor pass: the meshes on the GPU then.
  std::size_t meshes_drawn(Entity camera) {
    // The second frame asked for after the first came: every shown object was drawn in it.
    for (int i = 0; i < 2; ++i) {
      auto got = std::make_shared<std::atomic<bool>>(false);
      EXPECT_TRUE(camera::request_frame(world(), camera, {[got](auto) { *got = true; }}));
      EXPECT_TRUE(until([&] { return got->load(); })) << "no camera frame";
    }
    return world().resource<camera::SensorRenderer>().renderer->mesh_count();
  }
  std::size_t mesh_entities() { return with<utils::Mesh3d>().size(); }
};

TEST(WorldUploadsInTheProgram, CopiesOfOneModelMakeOneUploadHoweverOftenTheyArePlaced) {
  struct Case {
    const char* name;
    std::function<std::string(int)> spawn;  // the call that places copy i
  };
  const std::vector<Case> cases = {
      {"placed buildings",
       [](int i) {
         return "sim.map.spawn({mesh = 'buildings/building1.glb', position = {x = " +
                std::to_string(30 + 25 * i) + ", y = 0, z = 0}})";
       }},
      {"drones",
       [](int i) {
         return "sim.map.spawn_uav({robot_id = " + std::to_string(i + 1) +
                ", position = {x = 8, y = " + std::to_string(3 * i) + ", z = 0.5}})";
       }},
      {"goals",
       [](int i) {
         return "sim.map.spawn_goal({position = {x = 12, y = " + std::to_string(4 * i) +
                ", z = 0}})";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    ASSERT_TRUE(program.until([&] {
      return program.world().resource<framework::State<vastrel_sim::AppState>>().current ==
             vastrel_sim::AppState::Simulation;
    }));
    ASSERT_NE(program.world().get_resource<camera::SensorRenderer>(), nullptr);
    const Entity cam = program.object(
        "sim.map.spawn_camera({position = {x = -10, y = 0, z = 3}, size = {w = 64, h = 48}})");
    std::vector<Entity> copies{program.object(c.spawn(0))};
    ASSERT_TRUE(program.until([&] { return program.shown(copies); })) << "the first copy";
    const std::size_t one = program.meshes_drawn(cam);
    const std::size_t entities = program.mesh_entities();
    for (int i = 1; i < 8; ++i) copies.push_back(program.object(c.spawn(i)));
    ASSERT_TRUE(program.until([&] { return program.shown(copies); })) << "the other copies";
    EXPECT_EQ(program.meshes_drawn(cam), one) << "a copy made uploads of its own";
    EXPECT_GE(program.mesh_entities(), entities + 7) << "the copies are not all there";
  }
}

}  // namespace
