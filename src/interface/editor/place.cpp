#include "interface/editor/place.hpp"

#include <deque>
#include <limits>

#include "interface/editor/action_logger.hpp"
#include "interface/editor/assets.hpp"
#include "interface/editor/highlight.hpp"
#include "interface/editor/editor.hpp"
#include "platform/physics/physics.hpp"
#include "platform/picking/mesh_picking.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "world/depth_camera/depth_camera.hpp"
#include "world/worldmap/map_loader.hpp"

namespace editor {

using framework::Transform;
using framework::Vec3;
using framework::World;

std::optional<Vec3> ground_hit(Vec3 origin, Vec3 direction) {
  constexpr float kEps = std::numeric_limits<float>::epsilon();
  const Vec3 normal{0, 1, 0};
  const float d = normal.dot(direction);
  if (!(std::abs(d) > kEps)) return std::nullopt;
  const float distance = -origin.y / d;
  if (!(distance > kEps)) return std::nullopt;
  return origin + direction * distance;
}

void copy_components(World& w, Entity source, Entity target) {
  if (!w.alive(source) || !w.alive(target)) return;
  // A placed asset is named after the asset, not after the tagged node it was made from.
  if (const auto* a = w.get<AssetPrototype>(source))
    w.insert(target, framework::Name{a->name});
  else if (const auto* v = w.get<framework::Name>(source))
    w.insert(target, *v);
  if (const auto* v = w.get<Transform>(source)) w.insert(target, *v);
  if (const auto* v = w.get<utils::Mesh3d>(source)) w.insert(target, *v);
  if (const auto* v = w.get<utils::MeshMaterial3d>(source))
    w.insert(target, *v);
  else
    w.remove<utils::MeshMaterial3d>(target);
  if (const auto* v = w.get<physics::Collider>(source))
    w.insert(target, *v);
  else if (const auto* p = w.get<AssetPrototypeCollider>(source))
    w.insert(target, p->collider);
  // A copy's collider is an obstacle like its source's; a depth copy stays on its layer.
  if (w.has<physics::Collider>(target))
    w.insert(target,
             physics::CollisionGroups{physics::group_bit(3), physics::CollisionGroups::kAll});
  if (const auto* v = w.get<depth_camera::VisibleLayers>(source)) w.insert(target, *v);
  if (const auto* v = w.get<worldmap::GltfExtras>(source)) w.insert(target, *v);
  if (const auto* v = w.get<worldmap::OsmData>(source)) w.insert(target, *v);
}

void preview_move_to(Sys& sys, Vec3 point) {
  auto previews = sys.query<const Preview, Transform>();
  Vec3 sum{};
  std::size_t n = 0;
  previews.each([&](Entity, const Preview&, Transform& t) {
    sum = sum + t.translation;
    ++n;
  });
  if (n == 0) return;
  const Vec3 offset = point - sum * (1.0f / static_cast<float>(n));
  previews.each(
      [&](Entity, const Preview&, Transform& t) { t.translation = t.translation + offset; });
}

namespace {

// Seconds of the real clock at the last primary press.
struct PressTime {
  std::optional<float> at;
};

}  // namespace

void handle_preview_mouse_events(Sys& sys) {
  World& w = sys.world();
  const auto* input = w.get_resource<framework::Input>();
  const auto* handles = w.get_resource<OneShotSystems>();
  if (!input || !handles || input->ui_wants_mouse) return;
  const auto ray = picking::cursor_ray(w);
  if (!ray) return;
  const auto hit = ground_hit({ray->origin.x, ray->origin.y, ray->origin.z},
                              {ray->direction.x, ray->direction.y, ray->direction.z});
  if (!hit) return;
  sys.commands().run_system_with(handles->preview_move_to, *hit);
  const auto* real = w.get_resource<framework::Time<framework::Real>>();
  const float now = real ? real->elapsed_secs() : 0.0f;
  auto& press = sys.local<PressTime>();
  if (input->button_pressed[0]) press.at = now;
  if (input->button_released[0]) {
    if (now - press.at.value_or(0.0f) < kPasteClickSeconds)
      sys.commands().run_system_with(handles->try_paste, *hit);
    press.at.reset();
  }
}

void Selection::try_paste(Sys& sys, Vec3 point) {
  World& w = sys.world();
  const auto* op = w.get_resource<framework::State<Operation>>();
  if (!op || op->current != Operation::Place) return;
  if (const auto* clock = w.get_resource<vastrel_sim::time::PhysicsTime>();
      clock && clock->context().mode.kind != vastrel_sim::time::PhysicsTimeMode::Kind::Paused) {
    w.send_event(ErrorToast{kPasteWhileRunning, 5.0f});
    return;
  }
  const auto* handles = w.get_resource<OneShotSystems>();
  if (!handles) return;
  sys.commands().add([](World& world) { restore_all_materials(world); });
  sys.commands().run_system_with(handles->paste, point);
}

void Selection::paste(Sys& sys, Vec3 point) {
  World& w = sys.world();
  auto& cmd = sys.commands();
  const auto sources = sys.query<const Selection, const Pasteable>().entities();
  for (Entity s : sources) cmd.remove<Selection>(s);
  Vec3 sum{};
  std::size_t n = 0;
  for (Entity s : sources)
    if (const auto* t = w.get<Transform>(s)) {
      sum = sum + t->translation;
      ++n;
    }
  const Vec3 offset = n ? point - sum * (1.0f / static_cast<float>(n)) : point;
  for (Entity s : sources) {
    const Entity r = cmd.spawn().id();
    cmd.add([s, r](World& world) { copy_components(world, s, r); });
    Transform placed = Transform::from_xyz(point.x, point.y, point.z);
    if (const auto* t = w.get<Transform>(s)) {
      placed = *t;
      placed.translation = placed.translation + offset;
    }
    cmd.insert(r, Selection{});
    cmd.insert(r, vastrel_sim::SpawnedObject::Obstacle);
    cmd.insert(r, Editable{});
    cmd.insert(r, Pasteable{});
    cmd.insert(r, placed);
    if (const auto* logger = w.get_resource<ActionLogger>())
      (void)logger->write_action_record(Action{0, ActionType::Insert, r.index, placed});
    std::deque<std::pair<Entity, Entity>> queue{{s, r}};
    while (!queue.empty()) {
      const auto [from, to] = queue.front();
      queue.pop_front();
      for (Entity c : w.children(from)) {
        const Entity k = cmd.spawn(Transform{}).id();
        cmd.set_parent(k, to);
        cmd.add([c, k](World& world) { copy_components(world, c, k); });
        queue.emplace_back(c, k);
      }
    }
  }
}

namespace {

void dress(World& w, framework::Commands& cmd, Entity source, Entity copy,
           const std::shared_ptr<const utils::MaterialAsset>& material) {
  const auto* mesh = w.get<utils::Mesh3d>(source);
  cmd.insert(copy, mesh ? *mesh : utils::Mesh3d{});
  cmd.insert(copy, utils::MeshMaterial3d{material});
  if (const auto* t = w.get<Transform>(source)) cmd.insert(copy, *t);
}

}  // namespace

void on_place_operation_enter(Sys& sys) {
  World& w = sys.world();
  auto& cmd = sys.commands();
  const auto material = standard_material(render::Color::srgb(0.0f, 0.7f, 1.0f, 0.8f));
  for (Entity s : sys.query<const Selection, const Pasteable>().entities()) {
    const Entity p = cmd.spawn(Preview{}).id();
    dress(w, cmd, s, p, material);
    std::deque<std::pair<Entity, Entity>> queue{{s, p}};
    while (!queue.empty()) {
      const auto [from, to] = queue.front();
      queue.pop_front();
      for (Entity c : w.children(from)) {
        const Entity n = cmd.spawn().id();
        cmd.set_parent(n, to);
        dress(w, cmd, c, n, material);
        queue.emplace_back(c, n);
      }
    }
  }
}

// Previews are not edits: only pasted copies go to the action log (at the paste).
void on_place_operation_exit(Sys& sys) {
  for (Entity e : sys.query<const Preview>().entities()) sys.commands().despawn_recursive(e);
}

}  // namespace editor
