#include "interface/editor/highlight.hpp"

#include <deque>
#include <limits>

#include "interface/editor/crumbs.hpp"
#include "interface/editor/editor.hpp"
#include "platform/gizmos/gizmos.hpp"
#include "platform/gizmos/outline.hpp"
#include "platform/objects/vehicle_index.hpp"

namespace editor {

using framework::World;

std::shared_ptr<const utils::MaterialAsset> standard_material(render::Color base) {
  render::StandardMaterial m;
  m.base_color = base;
  m.blend = base.a < 1.0f;
  return std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}});
}

void install_highlight_material(World& w) {
  w.insert_resource(HighlightMaterial{standard_material(kHighlightColor)});
}

void highlight_entity(World& w, Entity e) {
  const auto material = w.resource<HighlightMaterial>().material;
  if (!w.alive(e) || w.has<RestoreMaterial>(e)) return;
  auto own = w.remove<utils::MeshMaterial3d>(e);
  if (!own) return;
  w.insert(e, RestoreMaterial{own->material});
  w.insert(e, utils::MeshMaterial3d{material});
}

void restore_entity_material(World& w, Entity e) {
  auto stored = w.remove<RestoreMaterial>(e);
  if (!stored) return;
  w.insert(e, utils::MeshMaterial3d{stored->material});
}

void restore_all_materials(World& w) {
  const auto swapped = framework::Query<const RestoreMaterial>(w, 0, w.change_tick()).entities();
  for (Entity e : swapped) restore_entity_material(w, e);
}

namespace {

gizmos::MeshOutline selection_outline() { return {true, 1.0f, kOutlineColor}; }

}  // namespace

void Selection::sync_highlights(Sys& sys) {
  auto& cmd = sys.commands();
  auto fresh = sys.query<const Selection, const Editable>();
  fresh.without<Highlighted>().without<camera::VehicleIndex>();
  for (Entity e : fresh.entities()) {
    cmd.insert(e, Highlighted{});
    cmd.add([e](World& w) { highlight_entity(w, e); });
    for (Entity d : sys.world().descendants(e)) cmd.add([d](World& w) { highlight_entity(w, d); });
  }
  auto gone = sys.query<const Editable, const Highlighted>();
  gone.without<Selection>();
  for (Entity e : gone.entities()) {
    cmd.remove<Highlighted>(e);
    cmd.add([e](World& w) { restore_entity_material(w, e); });
    for (Entity d : sys.world().descendants(e))
      cmd.add([d](World& w) { restore_entity_material(w, d); });
  }
}

void Selection::sync_outlines(Sys& sys) {
  auto& cmd = sys.commands();
  auto fresh = sys.query<const Selection, const Editable>();
  fresh.without<gizmos::MeshOutline>().without<camera::VehicleIndex>();
  for (Entity e : fresh.entities()) {
    cmd.insert(e, selection_outline());
    for (Entity d : sys.world().descendants(e)) cmd.insert(d, selection_outline());
  }
  auto gone = sys.query<const Editable, const gizmos::MeshOutline>();
  gone.without<Selection>();
  for (Entity e : gone.entities()) {
    cmd.remove<gizmos::MeshOutline>(e);
    for (Entity d : sys.world().descendants(e)) cmd.remove<gizmos::MeshOutline>(d);
  }
}

void Selection::agent_transforms(Sys& sys) {
  auto* g = sys.get_resource<gizmos::Gizmos>();
  if (!g || !g->enabled) return;
  sys.query<const Selection, const camera::VehicleIndex, const framework::Transform>().each(
      [&](Entity, const Selection&, const camera::VehicleIndex&, const framework::Transform& t) {
        const auto at = t.translation;
        g->line(at, at + t.rotation.rotate({0, 0, -1}) * 0.05f,
                render::Color::srgb(0.7f, 0.1f, 0.1f));
        g->line(at, at + t.rotation.rotate({-1, 0, 0}) * 0.05f,
                render::Color::srgb(0.1f, 0.7f, 0.1f));
        g->line(at, at + t.rotation.rotate({0, 1, 0}) * 0.05f,
                render::Color::srgb(0.1f, 0.1f, 0.7f));
      });
}

float agent_circle_radius(World& w, Entity agent) {
  constexpr float kMax = std::numeric_limits<float>::max();
  render::Vec3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  std::deque<Entity> queue(w.children(agent).begin(), w.children(agent).end());
  while (!queue.empty()) {
    const Entity e = queue.front();
    queue.pop_front();
    if (const auto* m = w.get<utils::Mesh3d>(e); m && m->mesh && !m->mesh->positions.empty()) {
      const auto b = render::bounds(*m->mesh);
      lo = {std::min(lo.x, b.min.x), std::min(lo.y, b.min.y), std::min(lo.z, b.min.z)};
      hi = {std::max(hi.x, b.max.x), std::max(hi.y, b.max.y), std::max(hi.z, b.max.z)};
    }
    for (Entity c : w.children(e)) queue.push_back(c);
  }
  return render::length(hi - lo) / 2.0f;
}

void Selection::agent_bounding_gizmos(Sys& sys) {
  auto* g = sys.get_resource<gizmos::Gizmos>();
  if (!g || !g->enabled) return;
  World& w = sys.world();
  sys.query<const Selection, const crumbs::AgentColor, const framework::Transform>().each(
      [&](Entity e, const Selection&, const crumbs::AgentColor& c, const framework::Transform& t) {
        const float r = agent_circle_radius(w, e);
        // Without any loaded mesh the box is empty and no circle is meaningful.
        if (!std::isfinite(r)) return;
        g->circle(t.translation, t.rotation, r, render::Color::srgb(c.r, c.g, c.b, c.a));
      });
}

}  // namespace editor
