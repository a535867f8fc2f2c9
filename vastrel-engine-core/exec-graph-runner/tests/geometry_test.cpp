#include "exec_graph_runner/geometry/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "exec_graph_runner/node_kinds/pure_node.hpp"

namespace {
// Counts allocations made while `g_counting` is set (hot-path check below).
bool g_counting = false;
long g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into a caller, g++ pairs the free with the replaced operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace exec_graph_runner::geom;
using namespace exec_graph_runner::geom::types;
using exec_graph_runner::infallible;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

// Same bits, or both NaN: exact results keep the sign of zero.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

template <class T>
std::vector<double> comps(const T& v) {
  std::vector<double> out;
  for (std::size_t i = 0; i < geom_field_count<T>; ++i) out.push_back(*geom_field(v, i));
  return out;
}

template <class T>
void expect_exact(const T& got, const T& want, const char* what) {
  const auto g = comps(got);
  const auto w = comps(want);
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_TRUE(same(g[i], w[i])) << what << " component " << i << ": got " << g[i] << ", want "
                                  << w[i];
  }
}

template <class T>
void expect_near(const T& got, const T& want, double tol, const char* what) {
  const auto g = comps(got);
  const auto w = comps(want);
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_NEAR(g[i], w[i], tol) << what << " component " << i;
  }
}

template <class T>
void expect_all_nan(const T& got, const char* what) {
  for (double c : comps(got)) EXPECT_TRUE(std::isnan(c)) << what;
}

TEST(GeometryOps, ExactVectorResults) {
  struct Case {
    const char* what;
    Vec2 got;
    Vec2 want;
  };
  const Case cases[] = {
      {"splat", vec2_splat(-1.5), {-1.5, -1.5}},
      {"add", vec2_add({1, 2}, {10, 20}), {11, 22}},
      {"min ignores NaN in a", vec2_min({kNaN, 1}, {2, 3}), {2, 1}},
      {"min NaN only when both", vec2_min({kNaN, kNaN}, {kNaN, 4}), {kNaN, 4}},
      {"min keeps a when b is NaN", vec2_min({1, 5}, {kNaN, 2}), {1, 2}},
      {"min tie keeps first", vec2_min({0.0, 1}, {-0.0, 1}), {0.0, 1}},
      {"max tie keeps first", vec2_max({0.0, 1}, {-0.0, 1}), {0.0, 1}},
      {"max ignores NaN in a", vec2_max({kNaN, 7}, {2, 3}), {2, 7}},
      {"neg flips zero", vec2_neg({0.0, -2}), {-0.0, 2}},
      {"reflect unnormalised normal", vec2_reflect({1, 0}, {2, 0}), {-7, 0}},
      {"reflect unit normal", vec2_reflect({1, 0}, {1, 0}), {-1, 0}},
      {"normalize", vec2_normalize({3, 4}), {0.6000000000000001, 0.8}},
  };
  for (const auto& c : cases) expect_exact(c.got, c.want, c.what);

  expect_exact(vec3_add(vec3_add({1, 2, 3}, {10, 20, 30}), {100, 200, 300}), Vec3{111, 222, 333},
               "variadic add fold");
  expect_exact(vec3_cross({1, 0, 0}, {0, 1, 0}), Vec3{0, 0, 1}, "cross");
  expect_exact(vec3_wedge({1, 0, 0}, {0, 1, 0}), Bivec3{0, 0, 1}, "wedge3");
  expect_exact(vec3_geom({1, 0, 0}, {0, 1, 0}), Rotor3{0, 0, 0, 1}, "geom3");
  expect_exact(vec2_wedge({1, 2}, {3, 4}), Bivec2{-2}, "wedge2");
  expect_exact(vec2_geom({1, 2}, {3, 4}), Rotor2{11, -2}, "geom2");
  expect_exact(bivec3_from_axis({1, 2, 3}), Bivec3{1, 2, 3}, "from_axis");
  expect_exact(vec4_max({1, kNaN, 3, -1}, {0, 2, 4, kNaN}), Vec4{1, 2, 4, -1}, "max4");
  expect_exact(bivec3_neg({1, -0.0, 3}), Bivec3{-1, 0.0, -3}, "bivec3 neg");
  expect_exact(bivec2_add({1.5}, {2}), Bivec2{3.5}, "bivec2 add");
  expect_exact(rotor3_add({1, 2, 3, 4}, {1, 1, 1, 1}), Rotor3{2, 3, 4, 5}, "rotor3 add");
}

TEST(GeometryOps, NegationFlipsTheSignBitOfNaN) {
  const Vec3 r = vec3_neg({kNaN, 1, 2});
  EXPECT_TRUE(std::isnan(r.x));
  EXPECT_NE(std::signbit(r.x), std::signbit(kNaN));
}

TEST(GeometryOps, ScalarResults) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  const Case cases[] = {
      {"vec2 length no scaling", vec2_length({1e200, 0}), kInf},
      {"vec3 length", vec3_length({2, 3, 6}), 7},
      {"vec4 length", vec4_length({1, 1, 1, 1}), 2},
      {"bivec2 length", bivec2_length({-2}), 2},
      {"bivec3 length", bivec3_length({2, 3, 6}), 7},
      {"rotor2 length", rotor2_length({3, 4}), 5},
      {"rotor3 length", rotor3_length({1, 1, 1, 1}), 2},
      {"vec3 distance", vec3_distance({3, 4, 12}, {1, 1, 6}), 7},
      {"vec2 dot", vec2_dot({1, 2}, {3, 4}), 11},
      {"vec4 dot", vec4_dot({1, 2, 3, 4}, {1, 1, 1, 1}), 10},
      {"rotor2 dot", rotor2_dot({1, 2}, {3, 4}), 11},
      {"bivec2 dot", bivec2_dot({3}, {-2}), -6},
      // Evaluation order shows when a large term absorbs a small one.
      {"vec3 dot left to right", vec3_dot({1e16, 1, -1e16}, {1, 1, 1}), 0},
      {"bivec3 dot xy+zx first", bivec3_dot({1, -1e16, 1e16}, {1, 1, 1}), 1},
      {"rotor3 dot s last", rotor3_dot({1, 1, -1e16, 1e16}, {1, 1, 1, 1}), 2},
      {"to_angle of from_angle(4)", rotor2_to_angle(rotor2_from_angle(4)), 4},
  };
  for (const auto& c : cases) {
    if (std::isinf(c.want)) {
      EXPECT_EQ(c.got, c.want) << c.what;
    } else {
      EXPECT_NEAR(c.got, c.want, 1e-15 * std::max(1.0, std::fabs(c.want))) << c.what;
    }
  }
  EXPECT_DOUBLE_EQ(rotor2_to_angle(rotor2_from_angle(-1)), 1.0);
  EXPECT_TRUE(std::isnan(rotor2_to_angle({2, 0})));
}

TEST(GeometryOps, NormalisingZeroGivesNaN) {
  expect_all_nan(vec2_normalize({0, 0}), "vec2");
  expect_all_nan(vec3_normalize({0, 0, 0}), "vec3");
  expect_all_nan(vec4_normalize({}), "vec4");
  expect_all_nan(bivec2_normalize({0}), "bivec2");
  expect_all_nan(bivec3_normalize({}), "bivec3");
  expect_all_nan(rotor2_normalize({}), "rotor2");
  expect_all_nan(rotor3_normalize({}), "rotor3");
  EXPECT_EQ(bivec2_normalize({-3}).xy, -1.0);
  EXPECT_EQ(bivec2_normalize({1e-10}).xy, 1.0);
  expect_near(rotor3_normalize({2, 0, 0, 2}), Rotor3{std::sqrt(0.5), 0, 0, std::sqrt(0.5)}, 1e-15,
              "rotor3");
}

TEST(GeometryOps, RotorsFromAngles) {
  for (double a : {-3.0, -1.0, 0.0, 0.5, 2.0, 7.0}) {
    expect_exact(rotor2_from_angle(a), Rotor2{std::cos(a * 0.5), -std::sin(a * 0.5)}, "from_angle");
    expect_exact(rotor2_from_angle_plane(a, {2}), Rotor2{std::cos(a * 0.5), -std::sin(a * 0.5) * 2},
                 "from_angle_plane 2d");
  }
  // Counter-clockwise in the x-y plane.
  expect_near(vec2_rotate({1, 0}, rotor2_from_angle(kPi / 2)), Vec2{0, 1}, 1e-15, "rotate2");
  expect_near(vec2_rotate({2, 3}, rotor2_from_angle(kPi)), Vec2{-2, -3}, 1e-15, "rotate2 pi");
  // A non-unit rotor also scales by s^2 + b^2.
  expect_exact(vec2_rotate({1, 0}, {2, 0}), Vec2{4, 0}, "rotate2 scales");
  for (double a : {0.3, 1.0, 2.5, -2.0}) {
    const Rotor3 r = rotor3_from_angle_plane(a, bivec3_from_axis({0, 0, 1}));
    expect_near(vec3_rotate({1, 0, 0}, r), Vec3{std::cos(a), std::sin(a), 0}, 1e-15, "about z");
    // Right-handed about x: y turns towards z.
    const Rotor3 rx = rotor3_from_angle_plane(a, bivec3_from_axis({1, 0, 0}));
    expect_near(vec3_rotate({0, 1, 0}, rx), Vec3{0, std::cos(a), std::sin(a)}, 1e-15, "about x");
  }
  expect_near(vec3_rotate({1, 0, 0}, rotor3_from_euler(kPi / 2, 0, 0)), Vec3{0, 1, 0}, 1e-15,
              "yaw");
  // Pitch about y takes x towards -z; roll about x takes y towards z.
  expect_near(vec3_rotate({1, 0, 0}, rotor3_from_euler(0, kPi / 2, 0)), Vec3{0, 0, -1}, 1e-15,
              "pitch");
  expect_near(vec3_rotate({0, 1, 0}, rotor3_from_euler(0, 0, kPi / 2)), Vec3{0, 0, 1}, 1e-15,
              "roll");
  // Intrinsic Z-Y-X: roll first, then pitch, then yaw.
  const Rotor3 zyx =
      rotor3_rotate(rotor3_from_euler(0.4, 0, 0),
                    rotor3_rotate(rotor3_from_euler(0, -0.7, 0), rotor3_from_euler(0, 0, 1.1)));
  expect_near(rotor3_from_euler(0.4, -0.7, 1.1), zyx, 1e-15, "euler composition");
}

TEST(GeometryOps, ComposedRotorAppliesSecondOperandFirst) {
  const Rotor3 r1 = rotor3_from_euler(0.3, -0.8, 1.7);
  const Rotor3 r2 = rotor3_normalize({0.2, -0.5, 0.7, 0.1});
  const Vec3 v{1.5, -2, 0.25};
  expect_near(vec3_rotate(v, rotor3_rotate(r1, r2)), vec3_rotate(vec3_rotate(v, r2), r1), 1e-14,
              "rotor3");
  const Rotor2 a = rotor2_from_angle(0.4);
  const Rotor2 b = rotor2_from_angle(1.1);
  expect_near(rotor2_rotate(a, b), rotor2_from_angle(1.5), 1e-15, "rotor2 angles add");
  expect_exact(rotor2_rotate(a, b), rotor2_rotate(b, a), "rotor2 commutes");
}

TEST(GeometryOps, RotationBetween) {
  const double h = std::sqrt(0.5);
  expect_near(rotor2_rotation_between({1, 0}, {0, 1}), Rotor2{h, -h}, 1e-15, "quarter");
  expect_exact(rotor2_rotation_between({1, 0}, {2, 0}), Rotor2{1, 0}, "same direction");
  expect_all_nan(rotor2_rotation_between({1, 0}, {-1, 0}), "opposite 2d");
  expect_all_nan(rotor2_rotation_between({0, 0}, {1, 0}), "zero 2d");
  expect_all_nan(rotor3_rotation_between({0, 0, 3}, {0, 0, -1}), "opposite 3d");
  expect_all_nan(rotor3_rotation_between({1, 2, 3}, {0, 0, 0}), "zero 3d");
  expect_exact(rotor3_rotation_between({1, 1, 1}, {2, 2, 2}), Rotor3{1, 0, 0, 0}, "identity 3d");

  const Vec3 pairs[][2] = {
      {{1, 0, 0}, {0, 1, 0}},
      {{1, 2, 3}, {-4, 0.5, 2}},
      {{0, 0, 1}, {0.1, 0, -1}},  // nearly opposite
      {{-3, 1, 0}, {1, 1, 1}},
  };
  for (const auto& p : pairs) {
    const Rotor3 r = rotor3_rotation_between(p[0], p[1]);
    EXPECT_NEAR(rotor3_length(r), 1.0, 1e-15);
    expect_near(vec3_rotate(vec3_normalize(p[0]), r), vec3_normalize(p[1]), 1e-14, "takes a to b");
  }
  const Rotor2 r2 = rotor2_rotation_between({3, 1}, {-1, 2});
  expect_near(vec2_rotate(vec2_normalize({3, 1}), r2), vec2_normalize({-1, 2}), 1e-15,
              "takes a to b 2d");
}

TEST(GeometryOps, EulerRoundTrip) {
  const double angles[] = {-3.0, -1.2, -0.3, 0.0, 0.4, 1.0, 2.9};
  const double pitches[] = {-1.5, -0.7, 0.0, 0.25, 1.3, 1.5707};
  for (double y : angles) {
    for (double p : pitches) {
      for (double r : angles) {
        const auto [yy, pp, rr] = rotor3_to_euler(rotor3_from_euler(y, p, r));
        // Precision of yaw and roll degrades as pitch approaches the lock.
        const double tol = std::fabs(p) > 1.57 ? 1e-8 : 1e-13;
        EXPECT_NEAR(yy, y, tol) << y << " " << p << " " << r;
        EXPECT_NEAR(pp, p, 1e-13) << y << " " << p << " " << r;
        EXPECT_NEAR(rr, r, tol) << y << " " << p << " " << r;
      }
    }
  }
}

TEST(GeometryOps, EulerAtGimbalLock) {
  for (double y : {-1.0, 0.0, 0.3, 1.2}) {
    for (double r : {-0.5, 0.0, 0.7}) {
      const auto [yy, pp, rr] = rotor3_to_euler(rotor3_from_euler(y, kPi / 2, r));
      EXPECT_EQ(rr, 0.0) << y << " " << r;
      EXPECT_NEAR(pp, kPi / 2, 1e-7);
      EXPECT_NEAR(yy, y - r, 1e-12) << y << " " << r;
      // The angles still describe the same rotation.
      const Vec3 v{0.3, -1, 2};
      expect_near(vec3_rotate(v, rotor3_from_euler(yy, pp, rr)),
                  vec3_rotate(v, rotor3_from_euler(y, kPi / 2, r)), 1e-7, "same rotation");
    }
  }
  const auto [yy, pp, rr] = rotor3_to_euler(rotor3_from_euler(0.9, -kPi / 2, 0.2));
  EXPECT_EQ(rr, 0.0);
  EXPECT_NEAR(pp, -kPi / 2, 1e-7);
  EXPECT_NEAR(yy, 0.9 + 0.2, 1e-12);
  // A NaN rotor takes the lock branch: roll is exactly 0.
  const auto [ny, np, nr] = rotor3_to_euler({kNaN, 0, 0, 0});
  EXPECT_TRUE(std::isnan(ny));
  EXPECT_TRUE(std::isnan(np));
  EXPECT_EQ(nr, 0.0);
}

TEST(GeometryOps, AllocateNothing) {
  double sink = 0;
  auto use = [&](const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
      sink += value;
    } else {
      sink += *geom_field(value, 0);
    }
  };
  const Vec2 a2{1, 2}, b2{3, -4};
  const Vec3 a3{1, 2, 3}, b3{-3, 0.5, 2};
  const Vec4 a4{1, 2, 3, 4}, b4{4, 3, 2, 1};
  const Bivec2 p2{0.5};
  const Bivec3 p3{0.1, 0.2, 0.3};
  const Rotor2 r2{0.8, 0.6};
  const Rotor3 r3{0.5, 0.5, 0.5, 0.5};
  g_counting = true;
  use(vec2_splat(1.0)), use(vec3_splat(1.0)), use(vec4_splat(1.0));
  use(vec2_add(a2, b2)), use(vec3_add(a3, b3)), use(vec4_add(a4, b4));
  use(bivec2_add(p2, p2)), use(bivec3_add(p3, p3)), use(rotor2_add(r2, r2));
  use(rotor3_add(r3, r3));
  use(vec2_min(a2, b2)), use(vec3_min(a3, b3)), use(vec4_min(a4, b4));
  use(vec2_max(a2, b2)), use(vec3_max(a3, b3)), use(vec4_max(a4, b4));
  use(vec2_distance(a2, b2)), use(vec3_distance(a3, b3)), use(vec4_distance(a4, b4));
  use(vec2_neg(a2)), use(vec3_neg(a3)), use(vec4_neg(a4)), use(bivec2_neg(p2));
  use(bivec3_neg(p3));
  use(vec2_length(a2)), use(vec3_length(a3)), use(vec4_length(a4)), use(bivec2_length(p2));
  use(bivec3_length(p3)), use(rotor2_length(r2)), use(rotor3_length(r3));
  use(vec2_normalize(a2)), use(vec3_normalize(a3)), use(vec4_normalize(a4));
  use(bivec2_normalize(p2)), use(bivec3_normalize(p3)), use(rotor2_normalize(r2));
  use(rotor3_normalize(r3));
  use(vec2_dot(a2, b2)), use(vec3_dot(a3, b3)), use(vec4_dot(a4, b4)), use(bivec2_dot(p2, p2));
  use(bivec3_dot(p3, p3)), use(rotor2_dot(r2, r2)), use(rotor3_dot(r3, r3));
  use(vec3_cross(a3, b3)), use(vec2_wedge(a2, b2)), use(vec3_wedge(a3, b3));
  use(vec2_geom(a2, b2)), use(vec3_geom(a3, b3)), use(bivec3_from_axis(a3));
  use(vec2_rotate(a2, r2)), use(vec3_rotate(a3, r3)), use(rotor2_rotate(r2, r2));
  use(rotor3_rotate(r3, r3));
  use(vec2_reflect(a2, b2)), use(vec3_reflect(a3, b3)), use(vec4_reflect(a4, b4));
  use(rotor2_from_angle(0.5)), use(rotor2_from_angle_plane(0.5, p2));
  use(rotor3_from_angle_plane(0.5, p3)), use(rotor3_from_euler(0.1, 0.2, 0.3));
  use(rotor2_rotation_between(a2, b2)), use(rotor3_rotation_between(a3, b3));
  use(rotor2_to_angle(r2)), use(std::get<0>(rotor3_to_euler(r3)));
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_TRUE(std::isfinite(sink));
}

TEST(GeometryOps, NodeFunctionForm) {
  using exec_graph_toolbox::Result;
  static_assert(std::is_same_v<decltype(infallible<&vec2_add>),
                               Result<Vec2> (*const)(const Vec2&, const Vec2&)>);
  static_assert(std::is_same_v<decltype(infallible<&rotor3_to_euler>),
                               Result<std::tuple<double, double, double>> (*const)(const Rotor3&)>);
  static_assert(
      std::is_same_v<decltype(infallible<&rotor3_from_euler>),
                     Result<Rotor3> (*const)(const double&, const double&, const double&)>);
  const Result<Vec2> sum = infallible<&vec2_add>(Vec2{1, 2}, Vec2{3, 4});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, (Vec2{4, 6}));
  const auto euler = infallible<&rotor3_to_euler>(rotor3_from_euler(0.1, 0.2, 0.3));
  ASSERT_TRUE(euler.has_value());
  EXPECT_NEAR(std::get<2>(*euler), 0.3, 1e-15);
}

}  // namespace
