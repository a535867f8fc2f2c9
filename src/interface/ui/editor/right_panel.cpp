#include "interface/ui/editor/right_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <limits>

#include "interface/editor/assets.hpp"
#include "interface/editor/crumbs.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/settings.hpp"
#include "platform/states/states.hpp"
#include "platform/render/mesh.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "vehicles/drone/vehicle.hpp"

namespace vastrel_sim::ui::editor::right_panel {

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
  // One stable sort by (label, number) orders as a sort by number followed by a stable sort by
  // label would.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (const int c = a.label.compare(b.label); c != 0) return c < 0;
    return a.osm_number < b.osm_number;  // an empty optional orders first
  });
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

std::string fixed_text(float value, int decimals) {
  std::string text = fmt::format("{:.{}f}", value, std::clamp(decimals, 0, 9));
  // A negative value too small to show keeps its sign in printf-style formatting.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

std::string vehicle_label(std::string_view name, std::optional<std::uint32_t> robot_id) {
  if (!robot_id) return std::string(name);
  return fmt::format("{} (id {})", name, *robot_id);
}

std::string_view mode_name(std::uint8_t mode) {
  static constexpr std::string_view kNames[] = {"position", "velocity",  "attitude", "keyboard",
                                                "motors",   "actuators", "disabled"};
  return mode < 7 ? kNames[mode] : "disabled";
}

// ---------------------------------------------------------------- clicks

using ::editor::Operation;
using framework::Entity;
using framework::Sys;

std::optional<std::pair<Vec3, float>> shown_sphere(framework::World& w, Entity root) {
  constexpr float kMax = std::numeric_limits<float>::max();
  Vec3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  std::vector<Entity> todo{root};
  while (!todo.empty()) {
    const Entity e = todo.back();
    todo.pop_back();
    for (Entity c : w.children(e)) todo.push_back(c);
    const auto* mesh = w.get<utils::Mesh3d>(e);
    const auto* at = w.get<framework::GlobalTransform>(e);
    if (!mesh || !mesh->mesh || mesh->mesh->positions.empty() || !at) continue;
    const auto b = render::bounds(*mesh->mesh);
    for (int i = 0; i < 8; ++i) {
      const Vec3 corner{i & 1 ? b.max.x : b.min.x, i & 2 ? b.max.y : b.min.y,
                        i & 4 ? b.max.z : b.min.z};
      const Vec3 p = at->value.apply(corner);
      lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
      hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
  }
  if (lo.x > hi.x) return std::nullopt;
  return std::pair{(lo + hi) * 0.5f, (hi - lo).length() * 0.5f};
}

float framing_distance(float radius) {
  // The whole sphere inside the view's 45° with a margin, and never nearer than the view that
  // follows a vehicle starts.
  constexpr float kHalfFov = 3.14159265f / 8;
  const float fit = std::isfinite(radius) ? radius / std::sin(kHalfFov) * 1.2f : 0.0f;
  const camera::orbit_camera::OrbitCamera defaults;
  return std::clamp(fit, defaults.distance, defaults.max_distance);
}

void click_entry(Sys& sys, Entity entity, Vec3 translation) {
  if (const auto* handles = sys.get_resource<::editor::OneShotSystems>()) {
    const auto* op = sys.get_resource<framework::State<Operation>>();
    if (!op || op->current == Operation::Select) {
      sys.commands().run_system_with(handles->set, entity);
    } else {
      // Move and Place take no new selection, so a row clicked there ends them: the clicked
      // object is selected and the view goes to it, never the view alone.
      sys.commands().run_system(handles->clear);
      sys.commands().run_system_with(handles->push, entity);
      sys.world().init_resource<framework::NextState<Operation>>().set(Operation::Select);
    }
  }
  auto cameras = sys.query<camera::orbit_camera::OrbitCamera>();
  const auto one = cameras.single();
  if (!one) return;
  auto& w = sys.world();
  auto& orbit = *w.get_mut<camera::orbit_camera::OrbitCamera>(*one);
  const auto sphere = shown_sphere(w, entity);
  auto* follow = sys.get_resource<camera::CameraFollowState>();
  if (w.has<camera::VehicleIndex>(entity)) {
    // A vehicle is looked at by following it: it becomes the active one, so the view, the
    // selection and the list all name it.
    sys.query<const camera::ActiveVehicle>().each([&](Entity e, const camera::ActiveVehicle&) {
      if (e != entity) sys.commands().remove<camera::ActiveVehicle>(e);
    });
    sys.commands().insert(entity, camera::ActiveVehicle{});
    if (follow) follow->following = true;
    orbit.pan_offset = {};
  } else {
    // Anything else is looked at where it stands, from outside it: the view stops following.
    if (follow) follow->following = false;
    orbit.target.translation = sphere ? sphere->first : translation;
    orbit.target.scale = {1, 1, 1};
    orbit.pan_offset = {};
  }
  orbit.distance = framing_distance(sphere ? sphere->second : 0.0f);
}

void click_operation(Sys& sys, int operation) {
  const auto* clock = sys.get_resource<framework::Time<framework::Virtual>>();
  const auto nanos = clock ? static_cast<std::uint64_t>(clock->elapsed().count()) : 0;
  const auto stamp = elapsed_micros(nanos / 1'000'000'000u, nanos % 1'000'000'000u);
  auto& moved = sys.world().init_resource<::editor::TransformedEntities>();
  sys.query<const ::editor::Selection, const worldmap::OsmData>().with<::editor::Editable>().each(
      [&](Entity e, const ::editor::Selection&, const worldmap::OsmData&) {
        moved.entries.emplace_back(stamp, e);
        std::cerr << fmt::format("right panel: recorded map object {}\n", e);
      });
  sys.world().init_resource<framework::NextState<Operation>>().set(
      static_cast<Operation>(operation));
}

void click_asset(Sys& sys, Entity prototype) {
  if (const auto* handles = sys.get_resource<::editor::OneShotSystems>())
    sys.commands().run_system_with(handles->set, prototype);
  sys.world().init_resource<framework::NextState<Operation>>().set(Operation::Place);
}

void add_crumb_override(Sys& sys, Entity agent) {
  sys.commands().insert(agent, ::editor::crumbs::CrumbSettingsOverride{3.0f, 12.0f, false});
}
void remove_crumb_override(Sys& sys, Entity agent) {
  sys.commands().remove<::editor::crumbs::CrumbSettingsOverride>(agent);
}
void delete_object(Sys& sys, Entity object) { sys.commands().despawn(object); }

void set_enu_translation(framework::World& world, Entity e, Vec3 enu) {
  if (auto* t = world.get_mut<framework::Transform>(e)) t->translation = from_enu(enu);
}
void set_rotation_degrees(framework::World& world, Entity e, Vec3 degrees) {
  if (auto* t = world.get_mut<framework::Transform>(e))
    t->rotation = rotation_from_degrees(degrees);
}
void set_scale(framework::World& world, Entity e, Vec3 scale) {
  if (auto* t = world.get_mut<framework::Transform>(e)) t->scale = sanitise_scale(scale);
}

std::array<bool, 3> operations_enabled(Sys& sys) {
  const bool editable = !sys.query<const ::editor::Selection>().with<::editor::Editable>().empty();
  const bool pasteable =
      !sys.query<const ::editor::Selection>().with<::editor::Pasteable>().empty();
  return {true, editable, pasteable};
}

// ---------------------------------------------------------------- drawing

namespace {

struct PanelState {
  float bottom_height = 350.0f;
  bool sized = false;  // the first layout gave the inspector its share
};

constexpr float kMinWidth = 350.0f;
constexpr float kMinBottom = 20.0f;
constexpr float kSplitter = 6.0f;

void separator_line() {
  // 6 points of space in all, the line in its middle.
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 2));
}

// Space between a box's edge and its content, points.
constexpr float kBoxMargin = 5.0f;
// Where the content of the box being drawn must end on the right (screen x).
float box_inner_right = 0.0f;

// A filled, rounded box around what `body` draws, as wide as the room left in the window less
// its outer margins: its content ends a margin before the box's edge, so the box, corners and
// margins included, is never cut off by the window.
template <class F>
void box(F&& body) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // The outer margin on either side, then the box.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 start(at.x + kBoxMargin, at.y);
  const float right =
      start.x + std::max(ImGui::GetContentRegionAvail().x - 2 * kBoxMargin, 2 * kBoxMargin);
  box_inner_right = right - kBoxMargin;
  ImGui::SetCursorScreenPos(ImVec2(start.x + kBoxMargin, start.y + kBoxMargin));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  const ImVec2 end = ImGui::GetItemRectMax();
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, ImVec2(std::max(right, end.x + kBoxMargin), end.y + kBoxMargin),
                    IM_COL32(30, 30, 30, 255), 8.0f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(at.x, end.y + kBoxMargin));
  ImGui::Dummy(ImVec2(0, kBoxMargin));  // outer margin
}

// A separator line inside a box: it ends where the box's content does.
void box_separator_line() {
  ImGui::Dummy(ImVec2(0, 2));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = std::max(box_inner_right, at.x + 1.0f);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y), ImVec2(right, at.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(right - at.x, 1));
  ImGui::Dummy(ImVec2(0, 2));
}

// Tables in boxes are as wide as their columns, not the window.
constexpr ImGuiTableFlags kBoxTable =
    ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX;

bool begin_grid(const char* id, int columns) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.5f, 1.0f));
  const bool open = ImGui::BeginTable(id, columns, kBoxTable);
  if (!open) ImGui::PopStyleVar();
  return open;
}
void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// A grid row that starts with a label; the next cell is the row's control.
void label_row(const char* label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
}

// Three unbounded drag values side by side; true when any changed. A typed value that is not a
// finite number is dropped.
bool triple(const char* id, const char* const labels[3], Vec3& v, float speed) {
  const Vec3 before = v;
  bool changed = false;
  float* values[3] = {&v.x, &v.y, &v.z};
  ImGui::PushID(id);
  ImGui::BeginGroup();
  // The three share what is left of the panel's width, less the cell's padding and the box's
  // margin on the right, so the third is never cut off: narrower rather than outside.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float margin = ImGui::GetStyle().CellPadding.x + kBoxMargin;
  const float left = ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorPosX() - margin;
  const float width = std::clamp((left - 2 * spacing) / 3, 24.0f, 80.0f);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    const std::string format = fmt::format("{}: %.2f", labels[i]);
    ImGui::SetNextItemWidth(width);
    ImGui::PushID(i);
    // Shown as 0.00 rather than -0.00 while it rounds to zero; kept as it is unless edited.
    float shown = *values[i];
    if (fixed_text(shown, 2) == "0.00") shown = 0.0f;
    if (ImGui::DragFloat("##v", &shown, speed, 0.0f, 0.0f, format.c_str())) {
      *values[i] = shown;
      changed = true;
    }
    ImGui::PopID();
  }
  ImGui::EndGroup();
  ImGui::PopID();
  if (changed && !(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
    v = before;
    return false;
  }
  return changed;
}

constexpr const char* kXyz[3] = {"x", "y", "z"};
constexpr const char* kAngles[3] = {"yaw", "pitch", "roll"};

void agent_box(Sys& sys, Entity e, const camera::VehicleIndex& index,
               const drone::DroneControlValues& values, ::editor::crumbs::AgentColor& color,
               ::editor::crumbs::CrumbSettingsOverride* override_) {
  box([&] {
    ImGui::BeginGroup();
    ImGui::Text("id: %u, mode: %s", index.value,
                std::string(mode_name(static_cast<std::uint8_t>(values.mode))).c_str());
    ImGui::EndGroup();
    box_separator_line();
    if (ImGui::BeginTable("values", 3, kBoxTable)) {
      ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, 60);
      ImGui::TableSetupColumn("current", ImGuiTableColumnFlags_WidthFixed, 60);
      ImGui::TableSetupColumn("target", ImGuiTableColumnFlags_WidthFixed, 50);
      for (const auto& v : values.values) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(v.name.data(), v.name.data() + v.name.size());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(fixed_text(v.current, 4).c_str());
        ImGui::TableNextColumn();
        if (v.state == 1)
          ImGui::TextColored(ImVec4(200 / 255.0f, 200 / 255.0f, 200 / 255.0f, 1), "%s",
                             fixed_text(v.target, 4).c_str());
        else if (v.state == 2)
          ImGui::TextUnformatted(fixed_text(v.target, 4).c_str());
      }
      ImGui::EndTable();
    }
    box_separator_line();
    ImGui::TextUnformatted("Color");
    ImGui::SameLine();
    float c[4] = {colour_byte(color.r) / 255.0f, colour_byte(color.g) / 255.0f,
                  colour_byte(color.b) / 255.0f, colour_byte(color.a) / 255.0f};
    ImGui::ColorEdit4("##color", c, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_Uint8);
    // Written back every frame, picked or not.
    color = {colour_byte(c[0]) / 255.0f, colour_byte(c[1]) / 255.0f, colour_byte(c[2]) / 255.0f,
             colour_byte(c[3]) / 255.0f};
    if (override_) {
      if (ImGui::Button("Remove crumb override")) remove_crumb_override(sys, e);
      if (begin_grid("crumb_override", 3)) {
        crumb_settings_editor(override_->duration, override_->sample_rate, override_->show_trail);
        end_grid();
      }
    } else if (ImGui::Button("Add crumb override")) {
      add_crumb_override(sys, e);
    }
  });
}

}  // namespace

void inspector(Sys& sys) {
  auto& w = sys.world();
  // Agents.
  sys.query<const ::editor::Selection, const camera::VehicleIndex, const drone::DroneControlValues,
            const ::editor::crumbs::AgentColor>()
      .each([&](Entity e, const ::editor::Selection&, const camera::VehicleIndex& index,
                const drone::DroneControlValues& values, const ::editor::crumbs::AgentColor&) {
        ImGui::PushID(static_cast<int>(e.index));
        ImGui::PushID("agent");
        auto* color = w.get_mut<::editor::crumbs::AgentColor>(e);
        auto* override_ = w.has<::editor::crumbs::CrumbSettingsOverride>(e)
                              ? w.get_mut<::editor::crumbs::CrumbSettingsOverride>(e)
                              : nullptr;
        agent_box(sys, e, index, values, *color, override_);
        ImGui::PopID();
        ImGui::PopID();
      });
  // Map objects.
  sys.query<const ::editor::Selection, const worldmap::OsmData, const framework::Transform>()
      .with<::editor::Editable>()
      .each([&](Entity e, const ::editor::Selection&, const worldmap::OsmData& data,
                const framework::Transform& t) {
        ImGui::PushID(static_cast<int>(e.index));
        ImGui::PushID("osm");
        box([&] {
          if (!begin_grid("osm_grid", 4)) return;
          ImGui::TableNextRow();
          ImGui::TableNextColumn();
          ImGui::TextUnformatted(map_object_label(data).c_str());
          label_row("Transform");
          Vec3 enu = to_enu(t.translation);
          if (triple("t", kXyz, enu, 0.1f)) set_enu_translation(w, e, enu);
          label_row("Rotation");
          Vec3 angles = rotation_degrees(t.rotation);
          if (triple("r", kAngles, angles, 0.1f)) set_rotation_degrees(w, e, angles);
          label_row("Scale");
          Vec3 scale = t.scale;
          if (triple("s", kXyz, scale, 0.1f)) set_scale(w, e, scale);
          end_grid();
        });
        ImGui::PopID();
        ImGui::PopID();
      });
  // Other editable objects.
  sys.query<const ::editor::Selection, const framework::Transform,
            framework::Opt<const framework::Name>>()
      .with<::editor::Editable>()
      .without<worldmap::OsmData>()
      .each([&](Entity e, const ::editor::Selection&, const framework::Transform& t,
                const framework::Name* name) {
        ImGui::PushID(static_cast<int>(e.index));
        ImGui::PushID("object");
        box([&] {
          if (!begin_grid("object_grid", 4)) return;
          ImGui::TableNextRow();
          ImGui::TableNextColumn();
          if (ImGui::Button("Delete")) delete_object(sys, e);
          ImGui::TableNextColumn();
          ImGui::TextUnformatted(name ? name->value.c_str() : "");
          label_row("Transform");
          Vec3 enu = to_enu(t.translation);
          if (triple("t", kXyz, enu, 1.0f)) set_enu_translation(w, e, enu);
          end_grid();
        });
        ImGui::PopID();
        ImGui::PopID();
      });
}

namespace {

void entry_row(Sys& sys, const BrowserEntry& e) {
  ImGui::PushID(static_cast<int>(e.entity.index));
  if (ImGui::Selectable(e.label.c_str(), e.selected, 0,
                        ImVec2(ImGui::CalcTextSize(e.label.c_str(), nullptr, true).x, 0)))
    click_entry(sys, e.entity, e.translation);
  ImGui::PopID();
}

void scene_tab(Sys& sys) {
  // Vehicles apart from the objects placed or loaded beside them.
  std::vector<BrowserEntry> vehicles, placed;
  sys.query<const framework::Transform, framework::Opt<const framework::Name>>()
      .with<::editor::Editable>()
      .without<worldmap::OsmData>()
      .each([&](Entity e, const framework::Transform& t, const framework::Name* name) {
        const auto* kind = sys.world().get<vastrel_sim::SpawnedObject>(e);
        auto& list = kind && *kind == vastrel_sim::SpawnedObject::Vehicle ? vehicles : placed;
        list.push_back({name ? name->value : std::string(), std::nullopt, t.translation, e,
                        sys.world().has<::editor::Selection>(e)});
      });
  std::vector<BrowserEntry> objects;
  sys.query<const worldmap::OsmData, const framework::Transform>().with<::editor::Editable>().each(
      [&](Entity e, const worldmap::OsmData& d, const framework::Transform& t) {
        objects.push_back({map_object_label(d), osm_number(d.id), t.translation, e,
                           sys.world().has<::editor::Selection>(e)});
      });
  if (!vehicles.empty() && ImGui::CollapsingHeader("Vehicles")) {
    sort_by_name(vehicles);
    for (auto& v : vehicles) {
      const auto* index = sys.world().get<camera::VehicleIndex>(v.entity);
      v.label = vehicle_label(v.label, index ? std::optional(index->value) : std::nullopt);
      entry_row(sys, v);
    }
  }
  if (!placed.empty() && ImGui::CollapsingHeader("Objects")) {
    sort_by_name(placed);
    for (const auto& v : placed) entry_row(sys, v);
  }
  if (!objects.empty() && ImGui::CollapsingHeader("Osm")) {
    for (const auto& group : group_map_objects(std::move(objects))) {
      if (group.size() == 1) {
        entry_row(sys, group.front());
      } else if (ImGui::TreeNode(group.front().label.c_str())) {
        for (const auto& e : group) entry_row(sys, e);
        ImGui::TreePop();
      }
    }
  }
}

void assets_tab(Sys& sys) {
  std::vector<BrowserEntry> assets;
  sys.query<const ::editor::AssetPrototype>().each(
      [&](Entity e, const ::editor::AssetPrototype& p) {
        assets.push_back({p.name, std::nullopt, {}, e, sys.world().has<::editor::Selection>(e)});
      });
  std::stable_sort(assets.begin(), assets.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  for (const auto& a : assets) {
    ImGui::PushID(static_cast<int>(a.entity.index));
    if (ImGui::Selectable(a.label.c_str(), a.selected, 0,
                          ImVec2(ImGui::CalcTextSize(a.label.c_str(), nullptr, true).x, 0)))
      click_asset(sys, a.entity);
    ImGui::PopID();
  }
}

void operation_row(Sys& sys) {
  const auto* state = sys.get_resource<framework::State<Operation>>();
  const Operation current = state ? state->current : Operation::Select;
  const auto enabled = operations_enabled(sys);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    const auto op = static_cast<Operation>(i);
    const std::string label(::editor::operation_label(op));
    ImGui::BeginDisabled(!enabled[i]);
    if (ImGui::Selectable(label.c_str(), current == op, 0,
                          ImVec2(ImGui::CalcTextSize(label.c_str()).x, 0)))
      click_operation(sys, i);
    ImGui::EndDisabled();
  }
}

}  // namespace

void ui(Sys& sys) {
  if (!ui::primary_context(sys)) return;
  auto& tab = sys.world().init_resource<Tab>();
  auto& state = sys.local<PanelState>();
  ui::PanelOptions options;
  options.default_size = kMinWidth;
  options.min_size = kMinWidth;
  options.resizable = true;
  // Panels stay opaque whatever the windows' opacity setting.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(27, 27, 27, 255));
  ui::begin_panel("right_panel", ui::PanelSide::Right, options);
  ImGui::PopStyleColor();
  {
    const float avail = ImGui::GetContentRegionAvail().y;
    // In a short window (720 points high) the lists start smaller, so that a selected agent's
    // box fits above them without scrolling; the splitter moves it from there.
    if (!state.sized && avail > 0) {
      state.bottom_height = std::min(state.bottom_height, avail * 0.4f);
      state.sized = true;
    }
    state.bottom_height = std::clamp(state.bottom_height, kMinBottom,
                                     std::max(kMinBottom, avail - kSplitter - 20.0f));
    // Upper part: operation selector and inspector.
    if (ImGui::BeginChild("upper", ImVec2(0, avail - state.bottom_height - kSplitter), false,
                          ImGuiWindowFlags_NoScrollbar)) {
      operation_row(sys);
      separator_line();
      ImFont* heading = ui::font(sys, render::kFontSansBold, 16.0f);
      if (heading) ImGui::PushFont(heading);
      ImGui::TextUnformatted("Inspector");
      if (heading) ImGui::PopFont();
      if (ImGui::BeginChild("inspector", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar))
        inspector(sys);
      ImGui::EndChild();
    }
    ImGui::EndChild();
    // The splitter between the parts.
    ImGui::InvisibleButton("splitter", ImVec2(-1, kSplitter));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    if (ImGui::IsItemActive()) state.bottom_height -= ImGui::GetIO().MouseDelta.y;
    {
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      const float y = (a.y + b.y) / 2;
      ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, y), ImVec2(b.x, y),
                                          ImGui::GetColorU32(ImGuiCol_Separator));
    }
    // Bottom part: tabs and the open tab's content.
    if (ImGui::BeginChild("bottom", ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar)) {
      for (std::size_t i = 0; i < kTabRow.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        const std::string name(tab_name(kTabRow[i]));
        if (ImGui::Selectable(name.c_str(), tab == kTabRow[i], 0,
                              ImVec2(ImGui::CalcTextSize(name.c_str()).x, 0)))
          tab = kTabRow[i];
      }
      separator_line();
      if (ImGui::BeginChild("browser", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar)) {
        if (tab == Tab::Scene) scene_tab(sys);
        if (tab == Tab::Assets) assets_tab(sys);
      }
      ImGui::EndChild();
    }
    ImGui::EndChild();
  }
  ui::end_panel();
}

framework::SystemConfig ui_system() { return framework::system("right_panel::ui", ui); }

void register_types(framework::World& world) { framework::register_reflected<Tab>(world, true); }

}  // namespace vastrel_sim::ui::editor::right_panel
