#pragma once
// Mesh outlines: an entity with a mesh and a visible MeshOutline is drawn with a silhouette of
// the given width and colour.

#include "framework/framework.hpp"
#include "render/scene.hpp"

namespace gizmos {

struct MeshOutline {
  bool visible = true;
  float width = 1.0f;  // pixels
  render::Color color = render::Color::srgb(0, 1, 0);
};

}  // namespace gizmos
