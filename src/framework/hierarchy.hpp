#pragma once
// Transform propagation and inherited visibility, run at the end of each frame.

#include "framework/math.hpp"
#include "framework/world.hpp"

namespace framework {

enum class Visibility { Inherited, Hidden, Visible };
struct InheritedVisibility {
  bool visible = true;
};
// Propagation keeps its results while neither these nor the links changed.
template <>
inline constexpr bool kCountsWrites<Visibility> = true;
template <>
inline constexpr bool kCountsWrites<InheritedVisibility> = true;

// Computes GlobalTransform of every entity with a Transform, parents before children, and
// InheritedVisibility of every entity with a Visibility.
void propagate_transforms(World& world);
void propagate_visibility(World& world);

}  // namespace framework
