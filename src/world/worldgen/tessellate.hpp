#pragma once
// 2-D path tessellation on the CPU: polygon fills (the GLU tessellator, which copes with the
// self-touching and self-crossing outlines of real map data), polyline strokes and convex hulls.
// Every triangle comes out counter-clockwise (x right, y up).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace worldgen::tess {

struct Point {
  float x = 0, y = 0;
  friend bool operator==(Point, Point) = default;
};

struct Fill {
  std::vector<Point> vertices;
  std::vector<std::uint32_t> indices;
};

// Fills the closed outline with the even-odd rule; `tolerance` is accepted for the interface's
// sake (straight-line outlines need no flattening).
std::expected<Fill, std::string> fill_polygon(std::span<const Point> outline, float tolerance);

enum class LineJoin { Miter, Round };

struct StrokeOptions {
  float width = 1.0f;
  LineJoin join = LineJoin::Miter;
  float miter_limit = 4.0f;
  float tolerance = 0.1f;
  bool closed = false;  // butt caps at both ends when open
};

// One stroke vertex: position = base + half_width * normal.
struct StrokeVertex {
  Point position;
  Point base;
  Point normal;
  float half_width = 0;
  float advancement = 0;   // distance along the path from its start
  std::uint32_t endpoint;  // index of the path point the vertex belongs to
};

struct Stroke {
  std::vector<StrokeVertex> vertices;
  std::vector<std::uint32_t> indices;
};

std::expected<Stroke, std::string> stroke_polyline(std::span<const Point> points,
                                                   const StrokeOptions& options);

// Counter-clockwise hull without collinear points; none for fewer than three points that are
// not all on one line.
std::optional<std::vector<Point>> convex_hull(std::span<const Point> points);

// Twice the signed area of triangle (a, b, c); positive counter-clockwise.
inline float cross(Point a, Point b, Point c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

}  // namespace worldgen::tess
