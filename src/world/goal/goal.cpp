#include "world/goal/goal.hpp"

#include "framework/log.hpp"
#include "platform/animation/animation.hpp"
#include "platform/physics/physics.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "world/depth_camera/depth_camera.hpp"
#include "world/worldmap/map_loader.hpp"

namespace goal {

using framework::Entity;

namespace {

const render::Color kActive = render::Color::srgb(200 / 255.0f, 0, 0);
const render::Color kInactive = render::Color::srgb(87 / 255.0f, 186 / 255.0f, 0);

std::shared_ptr<const utils::MaterialAsset> recoloured(const utils::MaterialAsset& m,
                                                       render::Color c) {
  auto copy = std::make_shared<utils::MaterialAsset>(m);
  if (auto* std_mat = std::get_if<render::StandardMaterial>(&copy->material))
    std_mat->base_color = c;
  return copy;
}

}  // namespace

void initialize_goal(framework::Sys& s) {
  auto& server = *s.resource<GoalAssets>().server;
  s.query<const Goal>().added<Goal>().each([&](Entity e, const Goal&) {
    auto scene = server.load_scene(kFlagModel);
    s.commands().entity(e).insert(GoalAssetLoading{});
    if (scene)
      s.commands().entity(e).insert(GoalScene{*scene});
    else
      framework::logger("goal")->warn("flag model not loaded: {}", scene.error());
  });
}

void start_goal_animation(framework::Sys& s) {
  // Players wait here until the flag model has loaded.
  auto& waiting = s.local<std::vector<Entity>>();
  s.query<const animation::AnimationPlayer>().added<animation::AnimationPlayer>().each(
      [&](Entity e, const animation::AnimationPlayer&) { waiting.push_back(e); });
  if (waiting.empty()) return;
  auto& server = *s.resource<GoalAssets>().server;
  auto handle = server.load_scene(kFlagModel);
  if (!handle) {
    framework::logger("goal")->warn("flag animation not loaded: {}", handle.error());
    waiting.clear();
    return;
  }
  if (server.state(*handle) == render::LoadState::Failed) {
    waiting.clear();
    return;
  }
  const auto* scene = server.scene(*handle);
  if (!scene) return;  // still loading
  if (scene->animations.empty()) {
    waiting.clear();
    return;
  }
  auto graph = std::make_shared<animation::AnimationGraph>();
  graph->clips.push_back(std::make_shared<const render::AnimationClip>(scene->animations[0]));
  for (const Entity e : waiting) {
    auto* player = s.world().get_mut<animation::AnimationPlayer>(e);
    if (!player) continue;  // gone meanwhile
    auto& active = player->play(0);
    active.repeat = true;
    active.speed = 0.5f;
    s.commands().entity(e).insert(animation::AnimationGraphHandle{graph});
  }
  waiting.clear();
}

void finish_loading_goal(framework::Sys& s) {
  auto& server = *s.resource<GoalAssets>().server;
  server.update();
  std::vector<std::pair<Entity, render::SceneAsset>> ready;
  s.query<const Goal, const GoalScene>().with<GoalAssetLoading>().each(
      [&](Entity e, const Goal&, const GoalScene& g) {
        if (server.state(g.handle) == render::LoadState::Loaded) ready.emplace_back(e, g.handle);
      });
  auto& w = s.world();
  for (const auto& [e, handle] : ready) {
    w.remove<GoalAssetLoading>(e);
    w.remove<GoalScene>(e);
    const auto entities = worldmap::spawn_scene(w, e, server.shared_scene(handle));
    depth_camera::add_depth_copies(w, e);
    bool armed = false;
    for (const Entity f : entities) {
      const auto* name = w.get<framework::Name>(f);
      const auto* material = w.get<utils::MeshMaterial3d>(f);
      if (!name || name->value != "flag-mesh" || !material || !material->material ||
          !std::holds_alternative<render::StandardMaterial>(material->material->material))
        continue;
      s.commands().entity(e).insert(GoalComponents{f});
      w.insert_resource(GoalMaterials{recoloured(*material->material, kActive),
                                      recoloured(*material->material, kInactive)});
      armed = true;
    }
    if (!armed) continue;
    s.commands()
        .entity(e)
        .insert(physics::RigidBody{physics::BodyKind::Fixed})
        .insert(physics::CollisionGroups{physics::group_bit(5), physics::CollisionGroups::kAll})
        .insert(physics::ActiveEvents{})
        .insert(physics::Sensor{});
  }
}

void change_flag_color(framework::Sys& s) {
  const auto* materials = s.get_resource<GoalMaterials>();
  if (!materials) return;
  std::vector<std::tuple<Entity, Goal, Entity>> todo;
  auto collect = [&](Entity e, const Goal& g, const GoalComponents& c) {
    todo.emplace_back(e, g, c.flag);
  };
  s.query<const Goal, const GoalComponents>().changed<Goal>().each(collect);
  s.query<const Goal, const GoalComponents>().added<GoalComponents>().each(
      [&](Entity e, const Goal& g, const GoalComponents& c) {
        for (const auto& t : todo)
          if (std::get<0>(t) == e) return;
        collect(e, g, c);
      });
  for (const auto& [e, g, flag] : todo) {
    if (s.world().alive(flag))
      s.commands().entity(flag).insert(utils::MeshMaterial3d{
          g.is_active ? materials->active_material : materials->inactive_material});
    if (g.is_active)
      s.commands().entity(e).insert(
          physics::Collider{physics::Capsule{g.height, g.radius}, 1.0f, 0.5f, 0.0f});
    else
      s.commands().entity(e).remove<physics::Collider>();
  }
}

void handle_goal_collisions(framework::Sys& s) {
  s.read_events<physics::CollisionEvent>([&](const physics::CollisionEvent& ev) {
    if (ev.kind != physics::CollisionEvent::Kind::Started) return;
    for (const Entity e : {ev.a, ev.b}) {
      auto* g = s.world().get_mut<Goal>(e);
      if (!g || !g->is_active) continue;
      g->is_active = false;
      // Gone before the next step, however many steps the frame takes.
      s.commands().entity(e).remove<physics::Collider>();
    }
  });
}

bool goal_setup_pending(const framework::World& world) {
  const auto* loading = world.find_store<GoalAssetLoading>();
  const auto* scenes = world.find_store<GoalScene>();
  const auto* assets = world.get_resource<GoalAssets>();
  if (!loading || loading->size() == 0 || !scenes || !assets || !assets->server) return false;
  bool pending = false;
  loading->each_index([&](std::uint32_t i) {
    const GoalScene* scene = scenes->get(i);
    if (!scene) return;  // refused at once: the goal stays unarmed
    const auto state = assets->server->state(scene->handle);
    pending = pending || state == render::LoadState::Loading || state == render::LoadState::Loaded;
  });
  return pending;
}

framework::Plugin goal_plugin() {
  return {"GoalPlugin", [](framework::App& app) {
            auto& types = app.world().init_resource<framework::TypeRegistry>();
            types.add({"vastrel_sim::goal::Goal",
                       "Goal",
                       framework::TypeInfo::Kind::Struct,
                       {"is_active", "height", "radius"},
                       "",
                       false});
            types.add({"vastrel_sim::goal::GoalComponents",
                       "GoalComponents",
                       framework::TypeInfo::Kind::Struct,
                       {"flag"},
                       "",
                       false});
            if (!app.world().contains_resource<GoalAssets>())
              app.world().insert_resource(GoalAssets{std::make_shared<render::AssetServer>()});
            using framework::system;
            // A goal is armed at the simulated time it was placed, however long its flag takes
            // to load: its set-up follows the calls of the frame that placed it, and holds the
            // physics steps until its trigger is there.
            app.world().init_resource<vastrel_sim::time::StepHolds>().checks.push_back(
                &goal_setup_pending);
            app.add_systems(framework::kUpdate, system("goal::initialize_goal", initialize_goal)
                                                    .after_label("run_main_thread_bridge"));
            app.add_systems(framework::kUpdate,
                            system("goal::start_goal_animation", start_goal_animation)
                                .before_label(animation::kAnimateTargets));
            app.add_systems(framework::kUpdate,
                            system("goal::finish_loading_goal", finish_loading_goal)
                                .after_label("goal::initialize_goal"));
            app.add_systems(framework::kUpdate, system("goal::change_flag_color", change_flag_color)
                                                    .after_label("goal::finish_loading_goal"));
            // Reached at the step a body enters, not at the end of the frame's steps.
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                system("goal::handle_goal_collisions", handle_goal_collisions)
                    .in_set(framework::set_label(vastrel_sim::SimulationSet::AfterPhysics))
                    .after_label(std::string(physics::kStepSet)));
          }};
}

}  // namespace goal
