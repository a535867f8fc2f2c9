#pragma once
// Mesh outlines: an entity with a mesh and a visible MeshOutline is drawn with a silhouette of
// the given width and colour.

#include <cstddef>
#include <memory>

#include "framework/framework.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/mesh3d.hpp"

namespace gizmos {

struct MeshOutline {
  bool visible = true;
  float width = 1.0f;  // pixels
  render::Color color = render::Color::srgb(0, 1, 0);
};

// The material an entity had before the editor painted it (a selection highlight): the editor's
// view shows the paint, camera sensors this one, so that what they see does not depend on what
// the user selected.
struct UnpaintedMaterial {
  std::shared_ptr<const utils::MaterialAsset> material;
};

// Adds the outline of `entity`, if it has a visible one, for the scene's mesh at `mesh_index`
// (the instance just extracted for that entity).
inline void add_outline(render::Scene& scene, const framework::World& world,
                        framework::Entity entity, std::size_t mesh_index) {
  if (const auto* o = world.get<MeshOutline>(entity); o && o->visible)
    scene.outlines.push_back({mesh_index, o->width, o->color});
}

}  // namespace gizmos
