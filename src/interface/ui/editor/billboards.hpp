#pragma once
// Labels floating over the 3-D view: "Agent N" over selected agents and the label of selected
// map objects, and, while Alt is held, the position under the cursor in metres and degrees.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/picking.hpp"
#include "platform/render/scene.hpp"

namespace vastrel_sim::ui::editor::billboards {

// Where a world point lands in a viewport of `width` x `height` points (origin top left), seen
// by `camera` placed at `camera_pose`; none before the near plane, beyond the far one, without
// a viewport or when the result is not a number.
std::optional<render::Vec2> project(const render::Camera& camera,
                                    const framework::Transform& camera_pose, framework::Vec3 point,
                                    float width, float height);

// Where the ray meets the horizontal plane through the origin; none when it runs parallel to
// it or points away.
std::optional<framework::Vec3> ground_point(const render::Ray& ray);

// "billboard-agent-" and the entity's debug form: index, 'v', generation, '#', 64-bit value.
std::string billboard_id(std::string_view prefix, framework::Entity e);

// The pointer read-out rows: first column always, second with a map centre.
std::vector<std::array<std::string, 2>> pointer_rows(
    framework::Vec3 enu, std::optional<std::pair<float, float>> lat_lon);

// The point under the cursor: a mesh hit, or where the cursor's ray meets the ground when the
// ray hits nothing else (the sky).
std::optional<framework::Vec3> pointer_point(framework::World& world);

// Left and right Alt in the framework's key numbering.
inline constexpr int kKeyAltLeft = 342;
inline constexpr int kKeyAltRight = 346;

void billboards_agentid(framework::Sys& sys);
void billboards_alt_position(framework::Sys& sys);

}  // namespace vastrel_sim::ui::editor::billboards
