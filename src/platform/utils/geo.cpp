#include "platform/utils/geo.hpp"

#include <cmath>
#include <limits>

namespace utils {

namespace {

constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kE2 = kF * (2 - kF);
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

struct Ecef {
  double x, y, z;
};

Ecef geodetic_to_ecef(double lat, double lon, double h) {
  const double sl = std::sin(lat), cl = std::cos(lat);
  const double n = kA / std::sqrt(1 - kE2 * sl * sl);
  return {(n + h) * cl * std::cos(lon), (n + h) * cl * std::sin(lon), (n * (1 - kE2) + h) * sl};
}

// Latitude and longitude in radians of an Earth-centred point (iterated to convergence).
std::pair<double, double> ecef_to_lat_lon(const Ecef& p) {
  const double lon = std::atan2(p.y, p.x);
  const double r = std::hypot(p.x, p.y);
  double lat = std::atan2(p.z, r * (1 - kE2));
  for (int i = 0; i < 10; ++i) {
    const double sl = std::sin(lat);
    const double n = kA / std::sqrt(1 - kE2 * sl * sl);
    const double h = r / std::cos(lat) - n;
    const double next = std::atan2(p.z, r * (1 - kE2 * n / (n + h)));
    if (std::abs(next - lat) < 1e-15) {
      lat = next;
      break;
    }
    lat = next;
  }
  return {lat, lon};
}

}  // namespace

GeoPoint MapCenter::enu_to_gps(double east, double north, double up) const {
  const double lat0 = lat * kDegToRad;
  const double lon0 = lon * kDegToRad;
  const Ecef c = geodetic_to_ecef(lat0, lon0, alt);
  const double sl = std::sin(lat0), cl = std::cos(lat0), so = std::sin(lon0), co = std::cos(lon0);
  // Rotate the local offset into Earth-centred axes at the centre.
  const Ecef p{c.x - so * east - sl * co * north + cl * co * up,
               c.y + co * east - sl * so * north + cl * so * up, c.z + cl * north + sl * up};
  const auto [la, lo] = ecef_to_lat_lon(p);
  return {la * kRadToDeg, lo * kRadToDeg, alt + up};
}

EnuOffset MapCenter::gps_to_enu(double lat_deg, double lon_deg, double alt_m) const {
  const double lat0 = lat * kDegToRad;
  const double lon0 = lon * kDegToRad;
  const Ecef c = geodetic_to_ecef(lat0, lon0, alt);
  const Ecef p = geodetic_to_ecef(lat_deg * kDegToRad, lon_deg * kDegToRad, alt_m);
  const double dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
  const double sl = std::sin(lat0), cl = std::cos(lat0), so = std::sin(lon0), co = std::cos(lon0);
  return {-so * dx + co * dy, -sl * co * dx - sl * so * dy + cl * dz,
          cl * co * dx + cl * so * dy + sl * dz};
}

swap_axes::V3 position_to_enu(const framework::Transform& t) {
  return swap_axes::swap_axes({t.translation.x, t.translation.y, t.translation.z},
                              swap_axes::kScene, swap_axes::kEnu);
}

std::pair<float, float> position_to_gps(const framework::Transform& t,
                                        const std::optional<MapCenter>& center) {
  if (!center) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan};
  }
  const auto enu = position_to_enu(t);
  const GeoPoint g = center->enu_to_gps(enu.x, enu.y, enu.z);
  return {static_cast<float>(g.lat), static_cast<float>(g.lon)};
}

}  // namespace utils
