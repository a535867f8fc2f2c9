#pragma once
// The city generator plug-in: its settings, the running generator, the debug tools' state, the
// 2-D camera, the settings panel, the gizmo drawings and the world-script commands. The city
// reaches the simulation only through the script written by "Start simulation".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "world/worldgen/citygen/network.hpp"
#include "world/worldgen/citygen/script.hpp"

namespace worldgen::citygen {

// The world script "Start simulation" writes and runs, in the working folder: named after the
// run's process, so that runs side by side in one folder never run (or restart into) each
// other's city. Removed when the run ends.
extern const std::string kGeneratedWorldScript;
// Below this a generated junction can lie too near another for the road network.
inline constexpr float kJunctionSpacing = 10.0f;

struct RoadNetworkResource {
  NetworkGenerator generator;
  std::optional<std::string> saved_path;
  // Shown in the panel until the next write or regeneration.
  std::optional<std::string> write_error;
  std::optional<std::string> settings_error;
};

struct DebugState {
  enum class Tag : std::uint32_t { Off = 0, RaycastArmed = 1, Raycast = 2, Placement = 3 };
  Tag tag = Tag::Off;
  std::uint32_t node = 0;  // the debug node while Raycast
  bool operator==(const DebugState&) const = default;
};

// Panel state of the `ui` system.
struct UiSettings {
  std::string file_name = "world.lua";
  bool auto_generate = true;
};

// Marks the generator's camera.
struct UiCamera {};

// The gizmo drawings of the current frame, in the generator's plane (z = 0).
struct GizmoLine {
  Vec2 start, end;
  Srgba color;
};
struct CityGizmos {
  std::vector<GizmoLine> lines;
  void line(Vec2 a, Vec2 b, Srgba c) { lines.push_back({a, b, c}); }
  void circle(Vec2 centre, float radius, Srgba c, int segments = 32);
};

// A generator for the settings, run for the creation budget; the settings' refusal otherwise.
std::expected<NetworkGenerator, std::string> create_generator(const CurrentGeneratorConfig& config);

// The world-script command: writes the current city to `path` and records `saved_path`, or
// keeps the error for the panel. True when the file was written.
bool write_world_script(framework::World& world, const std::string& path);
// "Start simulation": writes the generated script, then restarts with it; a failed write
// leaves the state as it is and answers false.
bool start_simulation(framework::World& world);
// A headless run has no panel: grows the city with the current settings to its end and starts
// the simulation with it at once; a script that cannot be written ends the run with status 1.
void start_headless(framework::World& world);
// Runs `start_headless` on entering the generator's state.
framework::SystemConfig headless_start_system();
// "generate" and "auto": a new generator from the current settings replaces the running one
// and the debug tools go off; refused settings are kept for the panel instead.
void regenerate(framework::World& world);

// The point of the generator's plane under the cursor, seen through the `UiCamera` camera.
std::optional<Vec2> cursor_ground_point(framework::Sys& sys);

void show_gizmos(framework::Sys& sys);
void visual_debugging(framework::Sys& sys);
void generation_step(framework::Sys& sys);
void ui(framework::Sys& sys);

framework::Plugin citygen_plugin();

}  // namespace worldgen::citygen
