#pragma once
// The right panel: the operation selector, the inspector of the selection and the browser tabs
// (Scene, Assets, World, Cameras). The lists and conversions it draws from are plain functions
// here, so they are checked without a window.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"
#include "world/worldmap/osm_data.hpp"

namespace vastrel_sim::ui::editor::right_panel {

enum class Tab { Scene, World, Assets, Cameras };
std::string_view tab_name(Tab t);
// The order of the tab row (not the order of the values).
inline constexpr std::array<Tab, 4> kTabRow{Tab::Scene, Tab::Assets, Tab::World, Tab::Cameras};

// Kind name, a space, then the name (empty when there is none).
std::string map_object_label(const worldmap::OsmData& data);
// The numeric part of an OSM identifier; none for generated ways.
std::optional<std::uint64_t> osm_number(const worldmap::OsmId& id);
// The 64-bit form of an entity: generation in the upper half, index in the lower.
std::uint64_t entity_bits(framework::Entity e);

struct BrowserEntry {
  std::string label;
  std::optional<std::uint64_t> osm_number;
  framework::Vec3 translation;
  framework::Entity entity;
  bool selected = false;
};
// Editable objects: by name in byte order, ties by entity bits.
void sort_by_name(std::vector<BrowserEntry>& entries);
// Map objects: by label, equal labels by OSM number (none first), then cut into runs that share
// the label's first word.
std::vector<std::vector<BrowserEntry>> group_map_objects(std::vector<BrowserEntry> entries);

// Microseconds of elapsed time, as the operation switches record them.
unsigned __int128 elapsed_micros(std::uint64_t secs, std::uint32_t nanos);

// The inspector's east-north-up view of scene transforms.
framework::Vec3 to_enu(framework::Vec3 scene);
framework::Vec3 from_enu(framework::Vec3 enu);
framework::Quat rotation_to_enu(framework::Quat scene);
framework::Quat rotation_from_enu(framework::Quat enu);
// Intrinsic rotations about X, then Y, then Z (radians), and back.
framework::Vec3 euler_xyz(framework::Quat q);
framework::Quat from_euler_xyz(framework::Vec3 angles);
inline constexpr float kToDegrees = 57.29578f;
inline constexpr float kToRadians = 0.017453292f;
// Display rotation (yaw, pitch, roll in degrees) of a scene rotation, and back.
framework::Vec3 rotation_degrees(framework::Quat scene);
framework::Quat rotation_from_degrees(framework::Vec3 degrees);
// Scale components below 0 or NaN become 0.
framework::Vec3 sanitise_scale(framework::Vec3 s);
// A channel of an agent colour as the colour button holds it (and what is written back).
std::uint8_t colour_byte(float channel);
// `value` with `decimals` decimals, as the inspector prints it: a value that rounds to zero
// prints without a sign ("0.0000", never "-0.0000").
std::string fixed_text(float value, int decimals);
// A vehicle's row in the Scene list: its name and, when it has one, its robot id, so that two
// vehicles of one model can be told apart ("Crazyflie (id 3)").
std::string vehicle_label(std::string_view name, std::optional<std::uint32_t> robot_id);
// "position", "velocity", ... for control modes 0 to 6.
std::string_view mode_name(std::uint8_t mode);

// What the panel's clicks do, apart from drawing.
// A browser row: runs Selection::set on the entity (in Move or Place, which take no new
// selection, it ends the operation and selects the entity alone) and, with exactly one orbit
// camera, frames it from outside: a vehicle becomes the active one and the view follows it;
// anything else is looked at where it stands (the middle of what it shows, or `translation`
// while nothing of it is drawn), the view no longer following a vehicle.
void click_entry(framework::Sys& sys, framework::Entity entity, framework::Vec3 translation);
// The centre and radius of the sphere around what an object shows: its meshes and its
// children's, in the world; none while nothing of it is drawn (a model still loading).
std::optional<std::pair<framework::Vec3, float>> shown_sphere(framework::World& world,
                                                              framework::Entity root);
// The orbit distance at which a sphere of `radius` fits the view, never nearer than the view
// that follows a vehicle starts.
float framing_distance(float radius);
// An operation label: records the selected map objects and requests the operation.
void click_operation(framework::Sys& sys, int operation);
// An asset: selects the prototype and requests Place.
void click_asset(framework::Sys& sys, framework::Entity prototype);

// The inspector's buttons: an agent's own trail settings (3 s, 12 samples a second, trail off)
// added or removed, and an object deleted; all through the command queue.
void add_crumb_override(framework::Sys& sys, framework::Entity agent);
void remove_crumb_override(framework::Sys& sys, framework::Entity agent);
void delete_object(framework::Sys& sys, framework::Entity object);
// The inspector's edits, written straight into the transform: an east-north-up translation,
// a rotation in display degrees, a scale (below 0 or NaN stored as 0).
void set_enu_translation(framework::World& world, framework::Entity e, framework::Vec3 enu);
void set_rotation_degrees(framework::World& world, framework::Entity e, framework::Vec3 degrees);
void set_scale(framework::World& world, framework::Entity e, framework::Vec3 scale);

// Which operations may be chosen now: Select always, Move with an editable selection, Place
// with a pasteable one.
std::array<bool, 3> operations_enabled(framework::Sys& sys);

// The panel system (the user-interface plug-in schedules it).
void ui(framework::Sys& sys);
framework::SystemConfig ui_system();
// The inspector of the selection (inside the panel).
void inspector(framework::Sys& sys);

void register_types(framework::World& world);

}  // namespace vastrel_sim::ui::editor::right_panel

template <>
struct framework::Reflect<vastrel_sim::ui::editor::right_panel::Tab> {
  using T = vastrel_sim::ui::editor::right_panel::Tab;
  static constexpr std::string_view path = "vastrel_sim::ui::editor::right_panel::Tab";
  static constexpr std::string_view short_name = "Tab";
  static constexpr std::array<std::pair<std::string_view, T>, 4> variants{
      {{"Scene", T::Scene}, {"World", T::World}, {"Assets", T::Assets}, {"Cameras", T::Cameras}}};
};
