#pragma once
// Longitude and latitude to local metres: great-circle distances on a sphere, measured from the
// minimum corner of the data's bounds, shifted so that the centre of the bounds is the origin.

#include <span>
#include <vector>

#include "world/worldgen/tessellate.hpp"

namespace worldgen::osm {

inline constexpr double kEarthRadius = 6371000.0;

struct GeoBounds {
  double min_lon = 1.7976931348623157e308;
  double min_lat = 1.7976931348623157e308;
  double max_lon = -1.7976931348623157e308;
  double max_lat = -1.7976931348623157e308;
  bool empty() const { return min_lon > max_lon || min_lat > max_lat; }
  void extend(double lon, double lat);
};

// A GeoJSON position: longitude, then latitude, in degrees.
struct Position {
  double lon = 0, lat = 0;
};

struct Extents {
  double north_south = 0;  // H
  double east_west = 0;    // W
};

// Great-circle distance between two points given in radians, with the arc cosine's argument
// kept within [-1, 1] so coinciding points give zero rather than a non-number.
double central_distance(double lon1, double lat1, double lon2, double lat2);

Extents extents(const GeoBounds& bounds);

// One point (north, east) per position, in order.
std::vector<tess::Point> project_lon_lat(std::span<const Position> positions, double min_lon,
                                         double min_lat, const Extents& extents);

}  // namespace worldgen::osm
