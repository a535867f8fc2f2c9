#pragma once
// The map centre and conversions between the scene frame, local east-north-up metres and
// geodetic coordinates on the WGS 84 ellipsoid.

#include <optional>

#include "framework/math.hpp"
#include "platform/utils/swap_axes.hpp"

namespace utils {

struct GeoPoint {
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  double alt = 0;  // metres
};

struct EnuOffset {
  double east = 0, north = 0, up = 0;  // metres
};

struct MapCenter {
  double lat = 0;
  double lon = 0;
  double alt = 0;
  // Latitude and longitude of a local east-north-up offset; altitude = centre altitude + up.
  GeoPoint enu_to_gps(double east, double north, double up) const;
  // Local east-north-up offset of a geodetic point (the ellipsoid's own up, not the flat one).
  EnuOffset gps_to_enu(double lat_deg, double lon_deg, double alt_m) const;
};

// ENU form of a scene transform's translation: (−z, −x, y).
utils::swap_axes::V3 position_to_enu(const framework::Transform& t);
// Latitude and longitude of a scene position; two NaNs without a map centre.
std::pair<float, float> position_to_gps(const framework::Transform& t,
                                        const std::optional<MapCenter>& center);

}  // namespace utils
