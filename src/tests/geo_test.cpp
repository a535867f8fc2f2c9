#include "platform/utils/geo.hpp"

#include <gtest/gtest.h>

#include <GeographicLib/LocalCartesian.hpp>
#include <cmath>

#include "platform/utils/swap_axes.hpp"

using utils::EnuOffset;
using utils::GeoPoint;
using utils::MapCenter;
using utils::position_to_enu;
using utils::position_to_gps;
using namespace utils::swap_axes;

TEST(SwapAxes, KnownConversionsAndIdentity) {
  EXPECT_EQ(swap_axes({1, 2, 3}, kScene, kEnu), (V3{-3, -1, 2}));
  EXPECT_EQ(swap_axes({-3, -1, 2}, kEnu, kScene), (V3{1, 2, 3}));
  EXPECT_EQ(apply({1, 2, 3}, 2), (V3{1, -2, 3}));
  EXPECT_EQ(apply({1, 2, 3}, 28), (V3{2, 3, -1}));
  EXPECT_EQ(apply({1, 2, 3}, 33), (V3{-3, 1, 2}));
  EXPECT_EQ(apply({1, 2, 3}, 18), (V3{-2, 1, 3}));
  for (std::uint8_t c = 0; c < 48; ++c) {
    EXPECT_EQ(swap_axes({1.5f, -2, 7}, c, c), (V3{1.5f, -2, 7})) << int(c);
    EXPECT_EQ(apply(apply({1, 2, 3}, c), inverse(c)), (V3{1, 2, 3})) << int(c);
  }
  EXPECT_EQ(inverse(24), 32);
  EXPECT_EQ(inverse(40), 40);
}

TEST(Geodesy, EnuToGpsMatchesGeographicLib) {
  struct Case {
    double lat, lon, alt, e, n, u;
  };
  const std::vector<Case> cases = {
      {50.844968, 4.363814, 0, 0, 0, 0},
      {50.844968, 4.363814, 0, 0, 1000, 0},
      {50.844968, 4.363814, 0, 1234.5, -876, 40},
      {-33.8688, 151.2093, 58, -5000, 2500, -10},
      {0, 0, 0, 100000, 100000, 0},
      {89.9, 10, 0, 20, 30, 0},
      {37.7749, -122.4194, 16, 300, -700, 120},
  };
  for (const auto& c : cases) {
    const GeographicLib::LocalCartesian ref(c.lat, c.lon, c.alt);
    double lat, lon, h;
    ref.Reverse(c.e, c.n, c.u, lat, lon, h);
    const GeoPoint g = MapCenter{c.lat, c.lon, c.alt}.enu_to_gps(c.e, c.n, c.u);
    EXPECT_NEAR(g.lat, lat, 1e-9) << c.lat << "," << c.lon << " +" << c.e << "," << c.n;
    EXPECT_NEAR(g.lon, lon, 1e-9) << c.lat << "," << c.lon << " +" << c.e << "," << c.n;
    EXPECT_EQ(g.alt, c.alt + c.u) << "altitude is the centre's plus up";
  }
  const GeoPoint north = MapCenter{50.844968, 4.363814, 0}.enu_to_gps(0, 1000, 0);
  EXPECT_GT(north.lat - 50.844968, 0.0089);
  EXPECT_LT(north.lat - 50.844968, 0.01);
  EXPECT_NEAR(north.lon, 4.363814, 1e-12);
}

TEST(Geodesy, GpsToEnuMatchesGeographicLib) {
  const MapCenter center{50.844968, 4.363814, 30};
  const GeographicLib::LocalCartesian ref(center.lat, center.lon, center.alt);
  for (const GeoPoint p :
       {GeoPoint{50.85, 4.37, 30}, GeoPoint{50.80, 4.30, 100}, GeoPoint{-33.8688, 151.2093, 58}}) {
    double e, n, u;
    ref.Forward(p.lat, p.lon, p.alt, e, n, u);
    const EnuOffset o = center.gps_to_enu(p.lat, p.lon, p.alt);
    EXPECT_NEAR(o.east, e, 1e-6);
    EXPECT_NEAR(o.north, n, 1e-6);
    EXPECT_NEAR(o.up, u, 1e-6);
  }
}

TEST(Geodesy, ScenePositionsToEnuAndGps) {
  framework::Transform t = framework::Transform::from_xyz(1, 2, 3);
  EXPECT_EQ(position_to_enu(t), (V3{-3, -1, 2}));
  const auto [lat, lon] = position_to_gps(t, std::nullopt);
  EXPECT_TRUE(std::isnan(lat) && std::isnan(lon));
  // Scene x points south: a step along +x lowers the latitude.
  const MapCenter c{50.844968, 4.363814, 0};
  const auto [lat2, lon2] = position_to_gps(framework::Transform::from_xyz(1000, 0, 0), c);
  EXPECT_LT(lat2, 50.844968f);
  EXPECT_FLOAT_EQ(lon2, 4.363814f);
  const GeographicLib::LocalCartesian ref(c.lat, c.lon, 0);
  double la, lo, h;
  ref.Reverse(-3, -1, 2, la, lo, h);
  const auto [lat3, lon3] = position_to_gps(t, c);
  EXPECT_FLOAT_EQ(lat3, static_cast<float>(la));
  EXPECT_FLOAT_EQ(lon3, static_cast<float>(lo));
}
