#include "world/worldgen/osm/projection.hpp"

#include <algorithm>
#include <cmath>

namespace worldgen::osm {

namespace {
constexpr double kDegToRad = 0.017453292519943295;
}

void GeoBounds::extend(double lon, double lat) {
  min_lon = std::min(min_lon, lon);
  max_lon = std::max(max_lon, lon);
  min_lat = std::min(min_lat, lat);
  max_lat = std::max(max_lat, lat);
}

double central_distance(double lon1, double lat1, double lon2, double lat2) {
  const double c =
      std::cos(lon1 - lon2) * std::cos(lat1) * std::cos(lat2) + std::sin(lat1) * std::sin(lat2);
  return kEarthRadius * std::acos(std::clamp(c, -1.0, 1.0));
}

Extents extents(const GeoBounds& b) {
  const double lmin = b.min_lon * kDegToRad, lmax = b.max_lon * kDegToRad;
  const double pmin = b.min_lat * kDegToRad, pmax = b.max_lat * kDegToRad;
  return {central_distance(lmax, pmax, lmax, pmin), central_distance(lmax, pmin, lmin, pmin)};
}

std::vector<tess::Point> project_lon_lat(std::span<const Position> positions, double min_lon,
                                         double min_lat, const Extents& e) {
  const double lmin = min_lon * kDegToRad, pmin = min_lat * kDegToRad;
  std::vector<tess::Point> out;
  out.reserve(positions.size());
  for (const Position& p : positions) {
    const double l = p.lon * kDegToRad, f = p.lat * kDegToRad;
    // North along the point's own meridian, east along the minimum latitude.
    const double n = central_distance(l, f, l, pmin);
    const double east = central_distance(l, pmin, lmin, pmin);
    out.push_back(
        {static_cast<float>(n - e.north_south / 2), static_cast<float>(east - e.east_west / 2)});
  }
  return out;
}

}  // namespace worldgen::osm
