#include "world/demo_track/demo_track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/error/error.hpp"
#include "platform/objects/loading.hpp"
#include "platform/physics/physics.hpp"
#include "platform/render/asset_path.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/names.hpp"
#include "world/worldmap/map_loader.hpp"

namespace demo_track {

using framework::Entity;
using framework::Transform;
using framework::World;

namespace {

void report(World& w, const std::string& message) {
  if (auto* r = w.get_resource<vastrel_sim::error::ErrorReporter>())
    r->report("Load Error", message);
  else
    framework::logger("demo_track")->error("{}", message);
}

// The asset server the map loader also uses (the circuit is processed as a map).
render::AssetServer& assets(World& w) {
  if (!w.contains_resource<worldmap::MapAssets>())
    w.insert_resource(worldmap::MapAssets{
        std::make_shared<render::AssetServer>(w.resource<DemoTrackSettings>().asset_root)});
  return *w.resource<worldmap::MapAssets>().server;
}

}  // namespace

std::expected<std::vector<VehicleState>, std::string> read_trajectory(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
  std::stringstream text;
  text << in.rdbuf();
  std::vector<VehicleState> out;
  std::string line;
  std::size_t number = 0;
  std::istringstream lines(text.str());
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto state = records::from_json_data<VehicleState>(line);
    if (!state) return std::unexpected(fmt::format("line {}: {}", number, state.error()));
    if (!std::isfinite(state->time))
      return std::unexpected(fmt::format("line {}: time is not finite", number));
    if (!out.empty() && state->time < out.back().time)
      return std::unexpected(fmt::format("line {}: time goes back", number));
    out.push_back(std::move(*state));
  }
  if (out.size() < 2)
    return std::unexpected(fmt::format("{} record(s), expected at least 2", out.size()));
  if (!(out.back().time > out.front().time))
    return std::unexpected(std::string("the records span no time"));
  return out;
}

std::size_t sample_index(const std::vector<VehicleState>& s, float elapsed, double offset) {
  const float t0 = s.front().time;
  const float span = s.back().time - t0;
  const float phase = std::fmod(elapsed + span, span);
  const float t = static_cast<float>(offset) + (t0 + phase);
  // The last record at or before t (the first when t is before it).
  const auto after = std::upper_bound(s.begin(), s.end(), t,
                                      [](float v, const VehicleState& r) { return v < r.time; });
  return after == s.begin() ? 0 : static_cast<std::size_t>(after - s.begin()) - 1;
}

void spawn_scene(framework::Sys& s) {
  auto& w = s.world();
  const auto& root = w.resource<DemoTrackSettings>().asset_root;
  auto file = render::resolve_asset_path(root, kTrajectory);
  auto states = file ? read_trajectory(*file) : std::unexpected(file.error());
  if (!states) return report(w, fmt::format("demo track trajectory: {}", states.error()));
  w.insert_resource(VehicleStates{std::move(*states)});

  auto ground = s.commands().spawn(
      Transform::from_xyz(0, -4.7383699f, 0), framework::Visibility::Inherited,
      physics::RigidBody{physics::BodyKind::Fixed},
      physics::Collider{physics::HalfSpace{{0, 1, 0}}},
      physics::CollisionGroups{physics::group_bit(2), physics::CollisionGroups::kAll});
  utils::insert_name(ground, "Ground");

  const auto track = assets(w).load_scene(kTrackModel);
  if (!track) return report(w, fmt::format("demo track model: {}", track.error()));
  auto map = s.commands().spawn(Transform{}, framework::Visibility::Inherited,
                                worldmap::MapScene{*track}, worldmap::MapLoading{},
                                drone::DepthCameraBodyLoading{});
  utils::insert_name(map, "Map");
}

void move_vehicle(framework::Sys& s) {
  const auto* states = s.get_resource<VehicleStates>();
  const auto* time = s.get_resource<vastrel_sim::time::PhysicsTime>();
  if (!states || !time || states->states.size() < 2) return;
  const float e = time->elapsed_secs();
  s.query<Transform, const DummyVehicle>().each([&](Entity, Transform& t, const DummyVehicle& d) {
    const auto& r = states->states[sample_index(states->states, e, d.offset)];
    t.translation = {r.hull.first[0], r.hull.first[1], r.hull.first[2]};
    t.rotation = {r.hull.second[0], r.hull.second[1], r.hull.second[2], r.hull.second[3]};
  });
}

void spawn_vehicle_models(framework::Sys& s) {
  auto* map_assets = s.get_resource<worldmap::MapAssets>();
  if (!map_assets) return;
  auto& server = *map_assets->server;
  server.update();
  auto& w = s.world();
  for (const Entity e : s.query<const DummyVehicleScene>().entities()) {
    const auto handle = w.get<DummyVehicleScene>(e)->handle;
    const auto state = server.state(handle);
    if (state == render::LoadState::Failed) {
      w.remove<DummyVehicleScene>(e);
      report(w, fmt::format("demo track car model: {}", server.error(handle)));
    } else if (state == render::LoadState::Loaded) {
      w.remove<DummyVehicleScene>(e);
      worldmap::spawn_scene(w, e, server.shared_scene(handle));
    }
  }
}

Entity spawn_dummy_vehicle(World& w, double offset) {
  const auto car = assets(w).load_scene(kCarModel);
  const Entity e = w.spawn_with(Transform{}, framework::Visibility::Inherited,
                                framework::Name{"Vehicle"}, DummyVehicle{offset});
  if (car)
    w.insert(e, DummyVehicleScene{*car});
  else
    report(w, fmt::format("demo track car model: {}", car.error()));
  return e;
}

framework::Plugin demo_track_plugin() {
  return {"DemoTrackPlugin", [](framework::App& app) {
            app.world().init_resource<DemoTrackSettings>();
            app.add_systems(framework::kStartup,
                            framework::system("demo_track::spawn_scene", spawn_scene));
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("demo_track::move_vehicle", move_vehicle)
                    .in_set(framework::set_label(vastrel_sim::SimulationSet::AfterPhysics)));
            app.add_systems(
                framework::kUpdate,
                framework::system("demo_track::spawn_vehicle_models", spawn_vehicle_models));
          }};
}

}  // namespace demo_track
