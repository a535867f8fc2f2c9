#pragma once
// The demo track: a race circuit with "dummy" cars that replay one recorded trajectory, each
// with its own time offset along it.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "platform/records/record.hpp"
#include "platform/render/assets.hpp"

namespace demo_track {

inline constexpr std::string_view kTrajectory = "demo-track/trajectory.json";
inline constexpr std::string_view kTrackModel = "demo-track/f1-monaco-lowpoly-circuit/track.glb";
inline constexpr std::string_view kCarModel = "demo-track/formula-e-jaguar-i-type-4/vehicle.glb";

// One trajectory sample: time in seconds, the body's position and orientation (x, y, z, w) in
// the world frame.
struct VehicleState {
  float time = 0;
  std::pair<std::array<float, 3>, std::array<float, 4>> hull;
};

struct VehicleStates {
  std::vector<VehicleState> states;  // ascending times, at least two, spanning some time
};

struct DummyVehicle {
  double offset = 0;  // seconds along the trajectory
};

// The car model a dummy car waits for.
struct DummyVehicleScene {
  render::SceneAsset handle;
};

// Where the trajectory and the models are read from.
struct DemoTrackSettings {
  std::filesystem::path asset_root = "assets";
};

// Reads JSON Lines of VehicleState ("\n" or "\r\n"); a missing or unreadable file, a bad line,
// fewer than two records, times out of order or no time between first and last are errors.
std::expected<std::vector<VehicleState>, std::string> read_trajectory(
    const std::filesystem::path& file);

// The record shown at elapsed simulated time `elapsed` for a car with `offset`.
std::size_t sample_index(const std::vector<VehicleState>& states, float elapsed, double offset);

void spawn_scene(framework::Sys& s);
void move_vehicle(framework::Sys& s);
// Puts each dummy car's model below it once it has loaded.
void spawn_vehicle_models(framework::Sys& s);

// Spawns one dummy car with that offset (its model loads through the asset server).
framework::Entity spawn_dummy_vehicle(framework::World& world, double offset);

framework::Plugin demo_track_plugin();

}  // namespace demo_track

template <>
struct records::RecordDecl<demo_track::VehicleState> {
  static constexpr std::string_view name = "VehicleState";
  static constexpr auto fields() {
    return std::tuple(required_field("time", &demo_track::VehicleState::time),
                      required_field("hull", &demo_track::VehicleState::hull));
  }
};
