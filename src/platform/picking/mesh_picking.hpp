#pragma once
// Mesh picking: the cursor ray of the main view's camera tested against every visible mesh. A
// press and release of a mouse button over the same entity is a click, triggered as an event
// that observers handle at once; handlers walk up the hit entity's parent chain themselves.

#include <optional>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/picking.hpp"

namespace picking {

enum class PointerButton { Primary = 0, Secondary = 1, Middle = 2 };

struct PointerClick {
  framework::Entity target;  // the hit mesh's entity
  PointerButton button = PointerButton::Primary;
  framework::Vec3 point{};
};

// The ray through the cursor from the one camera with FollowCamera in the primary window, in
// logical pixels; none without exactly one such camera, without a window or outside it.
std::optional<render::Ray> cursor_ray(framework::World& world);

// The nearest visible mesh along the ray, with the hit point.
std::optional<std::pair<framework::Entity, framework::Vec3>> pick_entity(framework::World& world,
                                                                         const render::Ray& ray);

// Parent chain from `e` upwards, `e` first.
std::vector<framework::Entity> ancestry(const framework::World& world, framework::Entity e);

framework::Plugin mesh_picking_plugin();

}  // namespace picking
