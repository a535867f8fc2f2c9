#include "ui/editor/right_panel.hpp"

#include <algorithm>
#include <cmath>

namespace ui::editor::right_panel {

using framework::Quat;
using framework::Vec3;

std::string_view tab_name(Tab t) {
  switch (t) {
    case Tab::Scene:
      return "Scene";
    case Tab::World:
      return "World";
    case Tab::Assets:
      return "Assets";
    case Tab::Cameras:
      return "Cameras";
  }
  return "Scene";
}

std::string map_object_label(const worldmap::OsmData& data) {
  std::string label(worldmap::osm_kind_name(data.kind));
  label += ' ';
  if (data.name) label += *data.name;
  return label;
}

std::optional<std::uint64_t> osm_number(const worldmap::OsmId& id) {
  if (const auto* n = std::get_if<worldmap::OsmNode>(&id)) return n->id;
  if (const auto* w = std::get_if<worldmap::OsmWay>(&id)) return w->id;
  if (const auto* r = std::get_if<worldmap::OsmRelation>(&id)) return r->id;
  return std::nullopt;
}

std::uint64_t entity_bits(framework::Entity e) {
  return (static_cast<std::uint64_t>(e.generation) << 32) | e.index;
}

void sort_by_name(std::vector<BrowserEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.label != b.label) return a.label < b.label;  // std::string compares bytes
    return entity_bits(a.entity) < entity_bits(b.entity);
  });
}

namespace {

std::string_view first_word(std::string_view label) {
  const auto start = label.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return label;  // no word: the whole label
  const auto end = label.find_first_of(" \t\n\r\f\v", start);
  return label.substr(start, end == std::string_view::npos ? end : end - start);
}

}  // namespace

std::vector<std::vector<BrowserEntry>> group_map_objects(std::vector<BrowserEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.osm_number < b.osm_number;  // an empty optional orders first
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  std::vector<std::vector<BrowserEntry>> groups;
  for (auto& e : entries) {
    if (groups.empty() || first_word(groups.back().front().label) != first_word(e.label))
      groups.emplace_back();
    groups.back().push_back(std::move(e));
  }
  return groups;
}

unsigned __int128 elapsed_micros(std::uint64_t secs, std::uint32_t nanos) {
  return static_cast<unsigned __int128>(secs) * 1'000'000u + nanos / 1000u;
}

Vec3 to_enu(Vec3 s) { return {-s.z, -s.x, s.y}; }
Vec3 from_enu(Vec3 e) { return {-e.y, e.z, -e.x}; }
Quat rotation_to_enu(Quat q) { return {-q.z, -q.x, q.y, q.w}; }
Quat rotation_from_enu(Quat q) { return {-q.y, q.z, -q.x, q.w}; }

Vec3 euler_xyz(Quat q) {
  // Rotation matrix entries of q (row, column) needed for R = Rx(a) Ry(b) Rz(c).
  const float r00 = 1 - 2 * (q.y * q.y + q.z * q.z);
  const float r01 = 2 * (q.x * q.y - q.w * q.z);
  const float r02 = 2 * (q.x * q.z + q.w * q.y);
  const float r12 = 2 * (q.y * q.z - q.w * q.x);
  const float r22 = 1 - 2 * (q.x * q.x + q.y * q.y);
  const float b = std::asin(std::clamp(r02, -1.0f, 1.0f));
  if (std::abs(r02) < 0.9999999f) return {std::atan2(-r12, r22), b, std::atan2(-r01, r00)};
  // Gimbal lock: the first and third axes line up; put the whole turn into the first angle.
  const float r10 = 2 * (q.x * q.y + q.w * q.z);
  const float r11 = 1 - 2 * (q.x * q.x + q.z * q.z);
  return {std::atan2(r10, r11), b, 0.0f};
}

Quat from_euler_xyz(Vec3 a) {
  return Quat::from_axis_angle({1, 0, 0}, a.x) * Quat::from_axis_angle({0, 1, 0}, a.y) *
         Quat::from_axis_angle({0, 0, 1}, a.z);
}

Vec3 rotation_degrees(Quat scene) { return euler_xyz(rotation_to_enu(scene)) * kToDegrees; }
Quat rotation_from_degrees(Vec3 degrees) {
  return rotation_from_enu(from_euler_xyz(degrees * kToRadians));
}

Vec3 sanitise_scale(Vec3 s) {
  const auto fix = [](float v) { return std::isnan(v) || v < 0 ? 0.0f : v; };
  return {fix(s.x), fix(s.y), fix(s.z)};
}

std::uint8_t colour_byte(float channel) {
  if (std::isnan(channel)) return 0;
  return static_cast<std::uint8_t>(std::clamp(channel * 255.0f, 0.0f, 255.0f));
}

std::string_view mode_name(std::uint8_t mode) {
  static constexpr std::string_view kNames[] = {"position", "velocity",  "attitude", "keyboard",
                                                "motors",   "actuators", "disabled"};
  return mode < 7 ? kNames[mode] : "disabled";
}

void register_types(framework::World& world) { framework::register_reflected<Tab>(world, true); }

}  // namespace ui::editor::right_panel
