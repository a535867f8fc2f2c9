#include "platform/picking/mesh_picking.hpp"

#include <array>

#include "platform/objects/view_camera.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/mesh3d.hpp"

namespace picking {

namespace {

using framework::Entity;
using framework::World;

render::Mat4 matrix(const framework::Transform& t) {
  return render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                           {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w},
                           {t.scale.x, t.scale.y, t.scale.z});
}

framework::Transform world_transform(World& w, Entity e) {
  if (const auto* g = w.get<framework::GlobalTransform>(e)) return g->value;
  if (const auto* t = w.get<framework::Transform>(e)) return *t;
  return {};
}

// The entity pressed for each button, until its release.
struct PressedEntities {
  std::array<std::optional<Entity>, 3> entity;
};

void pick_clicks(framework::Sys& sys) {
  auto& w = sys.world();
  const auto* input = w.get_resource<framework::Input>();
  if (!input) return;
  auto& pressed = sys.local<PressedEntities>();
  for (int b = 0; b < 3; ++b) {
    if (!input->button_pressed[b] && !input->button_released[b]) continue;
    std::optional<Entity> hit;
    framework::Vec3 point{};
    if (!input->ui_wants_mouse) {
      if (auto ray = cursor_ray(w)) {
        if (auto h = pick_entity(w, *ray)) {
          hit = h->first;
          point = h->second;
        }
      }
    }
    if (input->button_pressed[b]) pressed.entity[b] = hit;
    if (input->button_released[b]) {
      if (hit && pressed.entity[b] == hit)
        sys.commands().trigger(PointerClick{*hit, static_cast<PointerButton>(b), point});
      pressed.entity[b].reset();
    }
  }
}

}  // namespace

std::optional<render::Ray> cursor_ray(World& w) {
  const auto* window = w.get_resource<framework::WindowConfig>();
  const auto* input = w.get_resource<framework::Input>();
  if (!window || !input) return std::nullopt;
  auto q =
      framework::Query<const camera::FollowCamera, const render::Camera>(w, 0, w.change_tick());
  const auto cam = q.single();
  if (!cam) return std::nullopt;
  render::Camera camera = *w.get<render::Camera>(*cam);
  // Scale never reaches the view.
  auto t = world_transform(w, *cam);
  t.scale = {1, 1, 1};
  camera.transform = matrix(t);
  return render::ray_from_cursor(
      camera, static_cast<float>(window->width), static_cast<float>(window->height),
      {static_cast<float>(input->cursor_x), static_cast<float>(input->cursor_y)});
}

std::optional<std::pair<Entity, framework::Vec3>> pick_entity(World& w, const render::Ray& ray) {
  std::vector<render::PickTarget> targets;
  framework::Query<const utils::Mesh3d>(w, 0, w.change_tick())
      .each([&](Entity e, const utils::Mesh3d& m) {
        if (!m.mesh) return;
        if (const auto* v = w.get<framework::InheritedVisibility>(e); v && !v->visible) return;
        targets.push_back({m.mesh.get(), matrix(world_transform(w, e)),
                           (std::uint64_t{e.generation} << 32) | e.index});
      });
  const auto hit = render::pick(ray, targets);
  if (!hit) return std::nullopt;
  const Entity e{static_cast<std::uint32_t>(hit->id & 0xffffffffu),
                 static_cast<std::uint32_t>(hit->id >> 32)};
  return std::pair{e, framework::Vec3{hit->point.x, hit->point.y, hit->point.z}};
}

std::vector<Entity> ancestry(const World& w, Entity e) {
  std::vector<Entity> out;
  for (std::optional<Entity> at = e; at && w.alive(*at); at = w.parent(*at)) {
    out.push_back(*at);
    if (out.size() > w.entity_count()) break;  // a cycle would be a broken hierarchy
  }
  return out;
}

framework::Plugin mesh_picking_plugin() {
  return {"MeshPickingPlugin", [](framework::App& app) {
            app.add_systems(framework::kPreUpdate,
                            framework::system("picking::pick_clicks", pick_clicks));
          }};
}

}  // namespace picking
