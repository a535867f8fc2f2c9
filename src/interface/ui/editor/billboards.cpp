#include "interface/ui/editor/billboards.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "interface/editor/assets.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/right_panel.hpp"
#include "platform/gizmos/transform_gizmo.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/picking/mesh_picking.hpp"
#include "platform/utils/geo.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "world/worldmap/osm_data.hpp"

namespace vastrel_sim::ui::editor::billboards {

using framework::Entity;
using framework::Vec3;

namespace {

render::Mat4 pose_matrix(const framework::Transform& t) {
  return render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                           {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, {1, 1, 1});
}

// The world pose of an entity: its global transform when there is one.
framework::Transform pose_of(framework::World& w, Entity e) {
  if (const auto* g = w.get<framework::GlobalTransform>(e)) return g->value;
  if (const auto* t = w.get<framework::Transform>(e)) return *t;
  return {};
}

constexpr ImGuiWindowFlags kBillboardFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar;

template <class F>
void billboard(const std::string& id, render::Vec2 at, F&& body, ImVec2 pivot = ImVec2(0, 0)) {
  ImGui::SetNextWindowPos(ImVec2(at.x, at.y), ImGuiCond_Always, pivot);
  if (ImGui::Begin(id.c_str(), nullptr, kBillboardFlags)) body();
  ImGui::End();
}

// A label at `at`, the object's place on screen; while the transform gizmo shows its handles
// over the object the label goes just below them (above, where below leaves no room), so that
// it never covers a handle the user wants to grab.
template <class F>
void object_billboard(framework::Sys& sys, Entity e, const std::string& id, render::Vec2 at,
                      const render::Camera& camera, const framework::Transform& pose, ImVec2 size,
                      F&& body) {
  const auto* options = sys.get_resource<gizmos::GizmoOptions>();
  const auto* window = sys.get_resource<framework::WindowConfig>();
  const auto* t = sys.world().get<framework::Transform>(e);
  if (!sys.world().has<gizmos::GizmoTarget>(e) || !options || !window || !t)
    return billboard(id, at, body);
  float top = at.y, bottom = at.y;
  for (const Vec3& p :
       gizmos::handle_bounds(*options, pose.translation, t->translation, window->height))
    if (const auto q = project(camera, pose, p, size.x, size.y)) {
      top = std::min(top, q->y);
      bottom = std::max(bottom, q->y);
    }
  constexpr float kGap = 4.0f;
  const float line = ImGui::GetFrameHeightWithSpacing() + 2 * ImGui::GetStyle().WindowPadding.y;
  if (bottom + kGap + line <= size.y || top - kGap - line < 0)
    return billboard(id, {at.x, bottom + kGap}, body);
  billboard(id, {at.x, top - kGap}, body, ImVec2(0, 1));
}

std::optional<Entity> single_follow_camera(framework::Sys& sys) {
  return sys.query<const camera::FollowCamera, const render::Camera>().single();
}

}  // namespace

std::optional<render::Vec2> project(const render::Camera& camera,
                                    const framework::Transform& camera_pose, Vec3 point,
                                    float width, float height) {
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  const render::Mat4 view = pose_matrix(camera_pose).inverse();
  const render::Mat4 clip_from_world = camera.projection_matrix(width / height) * view;
  const render::Vec4 clip = clip_from_world * render::Vec4{point.x, point.y, point.z, 1.0f};
  if (!(clip.w > 0)) return std::nullopt;  // behind the camera (or NaN)
  const float nx = clip.x / clip.w, ny = clip.y / clip.w, nz = clip.z / clip.w;
  if (!(nz >= -1.0f && nz <= 1.0f)) return std::nullopt;  // before near, beyond far, or NaN
  const render::Vec2 out{(nx + 1.0f) / 2.0f * width, (1.0f - ny) / 2.0f * height};
  if (!std::isfinite(out.x) || !std::isfinite(out.y)) return std::nullopt;
  return out;
}

std::optional<Vec3> ground_point(const render::Ray& ray) {
  constexpr float kEpsilon = 1.1920929e-7f;
  const float d = ray.direction.y;
  if (!(std::abs(d) > kEpsilon)) return std::nullopt;
  const float t = -ray.origin.y / d;
  if (!(t > kEpsilon)) return std::nullopt;
  return Vec3{ray.origin.x + t * ray.direction.x, ray.origin.y + t * ray.direction.y,
              ray.origin.z + t * ray.direction.z};
}

std::string billboard_id(std::string_view prefix, Entity e) {
  return fmt::format("{}{}v{}#{}", prefix, e.index, e.generation, right_panel::entity_bits(e));
}

std::vector<std::array<std::string, 2>> pointer_rows(
    Vec3 enu, std::optional<std::pair<float, float>> lat_lon) {
  std::vector<std::array<std::string, 2>> rows(3);
  rows[0][0] = fmt::format("X = {:.2f}m", enu.x);
  rows[1][0] = fmt::format("Y = {:.2f}m", enu.y);
  rows[2][0] = fmt::format("Z = {:.2f}m", enu.z);
  if (lat_lon) {
    const auto [lat, lon] = *lat_lon;
    rows[0][1] = fmt::format("Lat = {:.6f}\u00b0 {}", std::abs(lat), lat < 0 ? "S" : "N");
    rows[1][1] = fmt::format("Lon = {:.6f}\u00b0 {}", std::abs(lon), lon < 0 ? "W" : "E");
  }
  return rows;
}

std::optional<Vec3> pointer_point(framework::World& world) {
  const auto ray = picking::cursor_ray(world);
  if (!ray) return std::nullopt;
  if (const auto hit = picking::pick_entity(world, *ray)) return hit->second;
  // Nothing but the sky under the cursor: the point where the ray meets the ground plane.
  return ground_point(*ray);
}

void billboards_agentid(framework::Sys& sys) {
  if (!ui::primary_context(sys)) return;
  const auto cam = single_follow_camera(sys);
  if (!cam) return;
  const render::Camera camera = *sys.world().get<render::Camera>(*cam);
  const framework::Transform pose = pose_of(sys.world(), *cam);
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  sys.query<const ::editor::Selection, const framework::Transform, const camera::VehicleIndex>()
      .without<::editor::AssetPrototype>()
      .each([&](Entity e, const ::editor::Selection&, const framework::Transform& t,
                const camera::VehicleIndex& index) {
        const auto at = project(camera, pose, t.translation, size.x, size.y);
        if (!at) return;
        object_billboard(sys, e, billboard_id("billboard-agent-", e), *at, camera, pose, size,
                         [&] { ImGui::Text("Agent %u", index.value); });
      });
  sys.query<const ::editor::Selection, const framework::Transform, const worldmap::OsmData>().each(
      [&](Entity e, const ::editor::Selection&, const framework::Transform& t,
          const worldmap::OsmData& data) {
        const auto at = project(camera, pose, t.translation, size.x, size.y);
        if (!at) return;
        object_billboard(sys, e, billboard_id("billboard-osm-", e), *at, camera, pose, size, [&] {
          ImGui::TextUnformatted(right_panel::map_object_label(data).c_str());
        });
      });
}

void billboards_alt_position(framework::Sys& sys) {
  if (!single_follow_camera(sys)) return;
  if (!ui::primary_context(sys)) return;
  const auto* input = sys.get_resource<framework::Input>();
  if (!input || !(input->key_down[kKeyAltLeft] || input->key_down[kKeyAltRight])) return;
  const auto* window = sys.get_resource<framework::WindowConfig>();
  if (!window) return;
  const double x = input->cursor_x, y = input->cursor_y;
  if (!(x >= 0 && x < window->width && y >= 0 && y < window->height)) return;
  const auto point = pointer_point(sys.world());
  if (!point) return;
  const framework::Transform at = framework::Transform::from_xyz(point->x, point->y, point->z);
  const auto enu = utils::position_to_enu(at);
  std::optional<std::pair<float, float>> lat_lon;
  const auto* center = sys.get_resource<utils::MapCenter>();
  if (center) lat_lon = utils::position_to_gps(at, *center);
  const auto rows = pointer_rows({enu.x, enu.y, enu.z}, lat_lon);
  billboard(
      "Pointer##billboard-pointer", {static_cast<float>(x) + 8.0f, static_cast<float>(y) + 8.0f},
      [&] {
        if (!ImGui::BeginTable("pointer_grid", center ? 2 : 1, ImGuiTableFlags_SizingFixedFit))
          return;
        for (const auto& row : rows) {
          ImGui::TableNextRow();
          for (int c = 0; c < (center ? 2 : 1); ++c) {
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(row[c].c_str());
          }
        }
        ImGui::EndTable();
      });
}

}  // namespace vastrel_sim::ui::editor::billboards
