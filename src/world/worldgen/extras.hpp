#pragma once
// Small geometry helpers shared by the world builders.

#include <span>
#include <vector>

#include "world/worldgen/tessellate.hpp"

namespace worldgen::extras {

// Puts a closed ring (x right, y up) in clockwise order: a clearly clockwise ring keeps its
// order; an anticlockwise one, or one of (nearly) zero area, is reversed.
void make_clockwise(std::vector<worldgen::tess::Point>& ring);

// Twice the signed area of a ring (positive anticlockwise).
float signed_area2(std::span<const worldgen::tess::Point> ring);

}  // namespace worldgen::extras
