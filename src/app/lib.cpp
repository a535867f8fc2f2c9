#include "app/lib.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/transitions.hpp"
#include "engine/vastrel/common/graph.hpp"
#include "engine/vastrel/plugin.hpp"
#include "framework/log.hpp"
#include "frontends/lua/drone_loaders.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "frontends/websocket/server.hpp"
#include "interface/citygen/citygen.hpp"
#include "interface/editor/action_logger.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/editor/settings.hpp"
#include "interface/ui/ui_plugin.hpp"
#include "interface/view/window_view.hpp"
#include "platform/animation/animation.hpp"
#include "platform/broad_phase/broad_phase.hpp"
#include "platform/common/demo_utils.hpp"
#include "platform/error/error.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/physics/physics.hpp"
#include "platform/picking/mesh_picking.hpp"
#include "platform/render/backend/software_limits.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/camera/pan_camera.hpp"
#include "vehicles/camera/sensor_render.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/plugin.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "world/debug_grid/debug_grid.hpp"
#include "world/demo_track/demo_track.hpp"
#include "world/depth_camera/depth_camera.hpp"
#include "world/goal/goal.hpp"
#include "world/worldgen/load_map.hpp"
#include "world/worldgen/osm/osm.hpp"
#include "world/worldgen/road_network/road_network.hpp"
#include "world/worldmap/map_loader.hpp"

namespace vastrel_sim {

using framework::App;
using framework::Sys;
using framework::system;

std::string start_banner(bool headless, const std::optional<std::string>& api_address) {
  const std::string api = api_address ? "the API listens on ws://" + *api_address + "/"
                                      : "the API is not available (see the error above)";
  if (headless) {
    return "Running headless, clock paused (session.run starts it); " + api + "; Ctrl+C to stop.";
  }
  return "Running in a window, clock paused (Space or session.run starts it); " + api +
         "; close the window or press Ctrl+C to stop.";
}

void build_simulator(App& app, const SimulatorArgs& args) {
  const auto step = framework::duration_from_secs(1.0 / args.freq);
  auto& w = app.world();

  // The framework, windowed or headless.
  std::shared_ptr<view::WindowSlot> slot;
  if (args.headless) {
    app.add_plugin(framework::default_plugins(
        {.primary_window = std::nullopt, .exit_when_windows_closed = false}));
    app.add_plugin(framework::schedule_runner_plugin(step));
    app.add_plugin(camera::headless_sensor_render_plugin());
  } else {
    app.add_plugin(framework::default_plugins());
    // Windows come from the rendering platform unless the caller brings its own factory.
    slot = std::make_shared<view::WindowSlot>();
    auto factory = args.window_factory ? args.window_factory : view::window_factory(slot);
    app.add_plugin(framework::window_plugin(std::move(factory), framework::WindowConfig{}));
    app.add_plugin(view::window_view_plugin(slot));
  }

  // SpawnedObject's reflected description.
  w.init_resource<framework::TypeRegistry>().add(
      {"vastrel_sim::SpawnedObject",
       "SpawnedObject",
       framework::TypeInfo::Kind::Enum,
       {"Terrain", "Obstacle", "Vehicle", "Goal"},
       "Marker component for objects that should be despawned when the world is reloaded.",
       false});

  // Picking (slot: mesh picking), rigid-body physics without its own scheduling, and its
  // debug drawing, off at start.
  app.add_plugin(picking::mesh_picking_plugin());
  app.add_plugin(physics::physics_plugin());
  app.add_plugin(drone::vehicle_bodies_plugin());

  // The simulator's plug-ins, in this order.
  app.add_plugin(key_bindings::key_bindings_plugin());      // 1
  app.add_plugin(camera::pan_camera::pan_camera_plugin());  // 2
  app.add_plugin(camera::follow_camera_plugin());           // 3
  app.add_plugin(camera::frame_grabber_plugin());           // 4
  app.add_plugin(camera::camera_sensor_plugin());
  app.add_plugin(error::error_reporter_plugin(args.headless));    // 5
  app.add_plugin(drone::drone_plugin());                          // 6
  app.add_plugin(depth_camera::depth_camera_plugin());            // 7
  app.add_plugin(worldgen::road_network::road_network_plugin());  // 8
  app.add_plugin(time::time_plugin(step));                        // 9
  app.add_plugin(common::demo_utils());                           // 10
  app.add_plugin(animation::animation_plugin());
  app.add_plugin(goal::goal_plugin());                         // 11
  app.add_plugin(drone::acceleration::acceleration_plugin());  // 12
  app.add_plugin(lua::lua_plugin(args.script));                // 13
  // 14; headless, a run whose API cannot listen ends at once (a batch would wait on it forever).
  app.add_plugin(websocket::websocket_api_plugin(args.bind.host, args.bind.port, args.headless));

  // Windowed only: ActionLoggerPlugin, then UserInterfacePlugin (with UiErrorPlugin).
  if (!args.headless) {
    app.add_plugin(editor::action_logger_plugin());
    app.add_plugin(ui::user_interface_plugin(slot));
  } else {
    // Headless runs read the same settings file; its flight record starts at once.
    app.add_plugin(ui::editor::headless_settings_plugin());
  }

  // States; the first transition leaves Login for Restart.
  app.init_state(AppState::Login);
  app.init_state(MapState::NotLoaded);
  w.resource<framework::NextState<AppState>>().set(AppState::Restart);

  // The project reference and the engine plug-in: the graph plug-in fills this slot when a
  // project reference is given; the stub marks the engine ready and runs no agent.
  w.insert_resource(vastrel::graph::ExecGraphPath{args.path.value_or("")});
  if (args.path) {
    app.add_plugin(vastrel::graph::vastrel_plugin());
  } else {
    app.add_plugin(vastrel::vastrel_plugin_stub());
  }

  // Initialisation tasks, the load and init switches, vehicle loaders, world clean-up.
  w.init_resource<InitTasks>();
  app.add_systems(framework::kUpdate, system("switch_state_on_load", switch_state_on_load)
                                          .run_if(framework::in_state(AppState::Loading)));
  app.add_systems(framework::kUpdate, system("switch_state_on_init", switch_state_on_init)
                                          .run_if(framework::in_state(AppState::Initializing)));
  w.init_resource<lua::physics::DroneLoaders>();
  app.add_systems(framework::on_enter(MapState::NotLoaded),
                  system("despawn_world_objects", despawn_world_objects));

  // Physics work placed by the application.
  const std::string_view ps = time::kPhysicsSchedule;
  app.add_systems(ps, physics::sync_system());
  app.add_systems(ps, physics::step_system());
  app.add_systems(ps, physics::writeback_system());
  // Colliders taken away by a step (a reached goal's trigger) are gone from the next one, not
  // only once the frame's steps are over; those taken away between frames go at the frame's end.
  app.add_systems(ps, physics::removal_system()
                          .in_set(physics::kSyncSet)
                          .before_label("physics::sync_world_to_physics"));
  app.add_systems(framework::kLast, physics::removal_system());
  // Not while set-up holds the clock: what is still loading would join in a later pass, in an
  // order that depends on which load ended first.
  app.add_systems(framework::kLast, physics::init_bodies_system()
                                        .run_if(framework::in_state(AppState::Initializing))
                                        .run_if(framework::Condition{[](framework::World& world) {
                                          return !vastrel_sim::time::held_by_setup(world);
                                        }}));

  // Fixed step of 1/freq seconds, one substep.
  w.insert_resource(physics::TimestepMode{static_cast<float>(1.0 / args.freq), 1});

  // Y is up; the zero components are negative zeros, as from scaling the unit Y axis.
  app.add_systems(framework::kStartup, system("configure_physics", [](Sys& s) {
                    auto& cfg = s.resource<physics::PhysicsContext>().config;
                    cfg.gravity = framework::Vec3{0.0f, 1.0f, 0.0f} * -9.81f;
                    cfg.physics_pipeline_active = true;
                    cfg.query_pipeline_active = false;
                    cfg.shape_subdivision = 10;
                    cfg.force_update_from_transform_changes = false;
                  }));
  // The custom broad phase replaces Bullet's own before the first step.
  if (!args.stable_broadphase)
    app.add_systems(framework::kStartup, broad_phase::install_custom_broad_phase());

  // One chain through the physics phases.
  app.chain_sets(
      ps, {framework::set_label(SimulationSet::BeforePhysics), physics::kSyncSet, physics::kStepSet,
           physics::kWritebackSet, framework::set_label(SimulationSet::AfterPhysics),
           framework::set_label(SimulationSet::ExecEngine)});

  // The editor, then the map loader (in every run; it acts in map mode only).
  app.add_plugin(editor::editor_plugin());
  app.add_plugin(worldmap::map_loader_plugin());

  // The world source.
  switch (args.source.kind) {
    case SimulatorMode::Kind::None:
      app.add_plugin(debug_grid::debug_grid_plugin());
      break;
    case SimulatorMode::Kind::DemoTrack:
      app.add_plugin(demo_track::demo_track_plugin());
      break;
    case SimulatorMode::Kind::Map:
      // The map loader reads the glTF path from SimulatorMode.
      break;
    case SimulatorMode::Kind::CityGen:
      app.add_plugin(debug_grid::debug_grid_plugin());
      app.add_plugin(worldgen::citygen::citygen_plugin());
      if (args.headless)
        app.add_systems(framework::on_enter(AppState::CityGen),
                        worldgen::citygen::headless_start_system());
      w.resource<framework::NextState<AppState>>().set(AppState::CityGen);
      break;
    case SimulatorMode::Kind::Osm:
      app.add_plugin(worldgen::osm::worldgen_plugin());
      w.send_event(worldgen::osm::LoadMap{args.source.path});
      break;
  }

  app.add_systems(framework::on_enter(AppState::Restart),
                  system("begin_loading_on_restart", begin_loading_on_restart));

  // One line on how this run goes, once the API has bound (or failed to).
  app.add_systems(framework::kPostStartup,
                  system("print_start_banner", [headless = args.headless](Sys& s) {
                    std::optional<std::string> address;
                    if (const auto* ws = s.get_resource<websocket::WsServer>())
                      address = ws->server->local_address();
                    // A headless run without its API is ending; the error said why.
                    if (headless && !address) return;
                    framework::logger("vastrel_sim")->info("{}", start_banner(headless, address));
                  }));

  // Start-up resources.
  w.insert_resource(PluginRegistryResource{args.plugins});
  w.insert_resource(args.source);
  w.insert_resource(utils::MapCenter{args.lat, args.lon, 0.0});
  w.insert_resource(args.bind);
}

void bound_software_renderer(bool headless) {
  // Window frames are fill-bound in the rasteriser threads; the camera default of a headless
  // run would leave most cores idle and the window at half its frame rate.
  if (!headless && std::getenv("LP_NUM_THREADS") == nullptr) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    setenv("LP_NUM_THREADS", std::to_string(std::min(cores, kWindowRasterThreads)).c_str(), 0);
  }
  render::backend::bound_software_renderer();
}

int run_simulator(SimulatorArgs args) {
  // The engine's logger, info and above.
  if (auto r = engine_link::init_engine_logger(2); !r) {
    framework::logger("vastrel_sim")->error("{}", r.error());
    return 1;
  }
  framework::limit_repeated_messages();
  App app;
  build_simulator(app, args);
  return app.run();
}

}  // namespace vastrel_sim
