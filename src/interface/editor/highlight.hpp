#pragma once
// How the selection shows in the 3-D view: selected editable objects that are not vehicles are
// painted green and outlined; selected vehicles get their body axes and a circle in their colour.

#include <memory>

#include "framework/framework.hpp"
#include "platform/gizmos/outline.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/mesh3d.hpp"

namespace editor {

struct HighlightMaterial {
  std::shared_ptr<const utils::MaterialAsset> material;
};
// On the selected object itself while its materials are swapped.
struct Highlighted {};
// The material an entity had before the highlight replaced it (camera sensors draw it).
using RestoreMaterial = gizmos::UnpaintedMaterial;

inline const render::Color kHighlightColor = render::Color::srgb(0.0f, 0.392f, 0.0f, 1.0f);
inline const render::Color kOutlineColor = render::Color::srgb(0.0f, 128.0f / 255.0f, 0.0f, 1.0f);

std::shared_ptr<const utils::MaterialAsset> standard_material(render::Color base);
// Creates the highlight material and inserts HighlightMaterial.
void install_highlight_material(framework::World& world);

// Swaps the entity's material for the highlight, once.
void highlight_entity(framework::World& world, framework::Entity e);
// Gives back the material a highlight took.
void restore_entity_material(framework::World& world, framework::Entity e);
void restore_all_materials(framework::World& world);

// Half the diagonal of the box around the meshes below `agent` (their own coordinates); not
// finite when none has a loaded mesh.
float agent_circle_radius(framework::World& world, framework::Entity agent);

}  // namespace editor
