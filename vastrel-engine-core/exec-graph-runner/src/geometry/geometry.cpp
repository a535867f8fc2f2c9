// The geometry node functions. Every sum is written in the evaluation order the nodes
// document (parenthesised where it is not left to right), so that results are reproducible
// to the bit; do not let a refactor "simplify" the order.

#include "exec_graph_runner/geometry/geometry.hpp"

#include <cmath>

namespace exec_graph_runner::geom {
namespace {

// A NaN running value gives way to the next input, ties keep the running value.
double min_first(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  return b < a ? b : a;
}
double max_first(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  return b > a ? b : a;
}

}  // namespace

Vec2 vec2_splat(const double& value) noexcept { return {value, value}; }
Vec3 vec3_splat(const double& value) noexcept { return {value, value, value}; }
Vec4 vec4_splat(const double& value) noexcept { return {value, value, value, value}; }

Vec2 vec2_add(const Vec2& a, const Vec2& b) noexcept { return {a.x + b.x, a.y + b.y}; }
Vec3 vec3_add(const Vec3& a, const Vec3& b) noexcept { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec4 vec4_add(const Vec4& a, const Vec4& b) noexcept {
  return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}
Bivec2 bivec2_add(const Bivec2& a, const Bivec2& b) noexcept { return {a.xy + b.xy}; }
Bivec3 bivec3_add(const Bivec3& a, const Bivec3& b) noexcept {
  return {a.yz + b.yz, a.zx + b.zx, a.xy + b.xy};
}
Rotor2 rotor2_add(const Rotor2& a, const Rotor2& b) noexcept { return {a.s + b.s, a.xy + b.xy}; }
Rotor3 rotor3_add(const Rotor3& a, const Rotor3& b) noexcept {
  return {a.s + b.s, a.yz + b.yz, a.zx + b.zx, a.xy + b.xy};
}

Vec2 vec2_min(const Vec2& a, const Vec2& b) noexcept {
  return {min_first(a.x, b.x), min_first(a.y, b.y)};
}
Vec3 vec3_min(const Vec3& a, const Vec3& b) noexcept {
  return {min_first(a.x, b.x), min_first(a.y, b.y), min_first(a.z, b.z)};
}
Vec4 vec4_min(const Vec4& a, const Vec4& b) noexcept {
  return {min_first(a.x, b.x), min_first(a.y, b.y), min_first(a.z, b.z), min_first(a.w, b.w)};
}
Vec2 vec2_max(const Vec2& a, const Vec2& b) noexcept {
  return {max_first(a.x, b.x), max_first(a.y, b.y)};
}
Vec3 vec3_max(const Vec3& a, const Vec3& b) noexcept {
  return {max_first(a.x, b.x), max_first(a.y, b.y), max_first(a.z, b.z)};
}
Vec4 vec4_max(const Vec4& a, const Vec4& b) noexcept {
  return {max_first(a.x, b.x), max_first(a.y, b.y), max_first(a.z, b.z), max_first(a.w, b.w)};
}

double vec2_length(const Vec2& a) noexcept { return std::sqrt(a.x * a.x + a.y * a.y); }
double vec3_length(const Vec3& a) noexcept {
  return std::sqrt((a.x * a.x + a.y * a.y) + a.z * a.z);
}
double vec4_length(const Vec4& a) noexcept {
  return std::sqrt(((a.x * a.x + a.y * a.y) + a.z * a.z) + a.w * a.w);
}
double bivec2_length(const Bivec2& a) noexcept { return std::sqrt(a.xy * a.xy); }
double bivec3_length(const Bivec3& a) noexcept {
  return std::sqrt((a.xy * a.xy + a.zx * a.zx) + a.yz * a.yz);
}
double rotor2_length(const Rotor2& a) noexcept { return vec2_length({a.s, a.xy}); }
double rotor3_length(const Rotor3& a) noexcept {
  return std::sqrt(((a.xy * a.xy + a.zx * a.zx) + a.yz * a.yz) + a.s * a.s);
}

double vec2_distance(const Vec2& a, const Vec2& b) noexcept {
  return vec2_length({a.x - b.x, a.y - b.y});
}
double vec3_distance(const Vec3& a, const Vec3& b) noexcept {
  return vec3_length({a.x - b.x, a.y - b.y, a.z - b.z});
}
double vec4_distance(const Vec4& a, const Vec4& b) noexcept {
  return vec4_length({a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w});
}

Vec2 vec2_neg(const Vec2& a) noexcept { return {-a.x, -a.y}; }
Vec3 vec3_neg(const Vec3& a) noexcept { return {-a.x, -a.y, -a.z}; }
Vec4 vec4_neg(const Vec4& a) noexcept { return {-a.x, -a.y, -a.z, -a.w}; }
Bivec2 bivec2_neg(const Bivec2& a) noexcept { return {-a.xy}; }
Bivec3 bivec3_neg(const Bivec3& a) noexcept { return {-a.yz, -a.zx, -a.xy}; }

Vec2 vec2_normalize(const Vec2& a) noexcept {
  const double k = 1.0 / vec2_length(a);
  return {a.x * k, a.y * k};
}
Vec3 vec3_normalize(const Vec3& a) noexcept {
  const double k = 1.0 / vec3_length(a);
  return {a.x * k, a.y * k, a.z * k};
}
Vec4 vec4_normalize(const Vec4& a) noexcept {
  const double k = 1.0 / vec4_length(a);
  return {a.x * k, a.y * k, a.z * k, a.w * k};
}
Bivec2 bivec2_normalize(const Bivec2& a) noexcept { return {a.xy / bivec2_length(a)}; }
Bivec3 bivec3_normalize(const Bivec3& a) noexcept {
  const double l = bivec3_length(a);
  return {a.yz / l, a.zx / l, a.xy / l};
}
Rotor2 rotor2_normalize(const Rotor2& a) noexcept {
  const double l = rotor2_length(a);
  return {a.s / l, a.xy / l};
}
Rotor3 rotor3_normalize(const Rotor3& a) noexcept {
  const double l = rotor3_length(a);
  return {a.s / l, a.yz / l, a.zx / l, a.xy / l};
}

double vec2_dot(const Vec2& a, const Vec2& b) noexcept { return a.x * b.x + a.y * b.y; }
double vec3_dot(const Vec3& a, const Vec3& b) noexcept {
  return (a.x * b.x + a.y * b.y) + a.z * b.z;
}
double vec4_dot(const Vec4& a, const Vec4& b) noexcept {
  return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w;
}
double bivec2_dot(const Bivec2& a, const Bivec2& b) noexcept { return a.xy * b.xy; }
double bivec3_dot(const Bivec3& a, const Bivec3& b) noexcept {
  return (a.xy * b.xy + a.zx * b.zx) + a.yz * b.yz;
}
double rotor2_dot(const Rotor2& a, const Rotor2& b) noexcept {
  return vec2_dot({a.s, a.xy}, {b.s, b.xy});
}
double rotor3_dot(const Rotor3& a, const Rotor3& b) noexcept {
  return ((a.xy * b.xy + a.zx * b.zx) + a.yz * b.yz) + a.s * b.s;
}

Vec3 vec3_cross(const Vec3& a, const Vec3& b) noexcept {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Bivec2 vec2_wedge(const Vec2& a, const Vec2& b) noexcept { return {a.x * b.y - a.y * b.x}; }
Bivec3 vec3_wedge(const Vec3& a, const Vec3& b) noexcept {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Rotor2 vec2_geom(const Vec2& a, const Vec2& b) noexcept {
  return {vec2_dot(a, b), vec2_wedge(a, b).xy};
}
Rotor3 vec3_geom(const Vec3& a, const Vec3& b) noexcept {
  const Bivec3 w = vec3_wedge(a, b);
  return {vec3_dot(a, b), w.yz, w.zx, w.xy};
}

Bivec3 bivec3_from_axis(const Vec3& axis) noexcept { return {axis.x, axis.y, axis.z}; }

Vec2 vec2_rotate(const Vec2& v, const Rotor2& r) noexcept {
  const double s = r.s;
  const double b = r.xy;
  // R v
  const double t0 = v.x * s + v.y * b;
  const double t1 = v.y * s - v.x * b;
  // (R v) reverse(R)
  return {b * t1 + t0 * s, s * t1 - t0 * b};
}

Vec3 vec3_rotate(const Vec3& v, const Rotor3& r) noexcept {
  const double s = r.s;
  const double yz = r.yz;
  const double zx = r.zx;
  const double xy = r.xy;
  // R v: a vector part (tx, ty, tz) and a trivector part tw.
  const double tx = (v.x * s + v.y * xy) - zx * v.z;
  const double ty = yz * v.z + (v.y * s - v.x * xy);
  const double tz = (s * v.z + v.x * zx) - v.y * yz;
  const double tw = (zx * v.y + v.z * xy) + v.x * yz;
  // (R v) reverse(R); the trivector part cancels.
  return {
      tw * yz + ((tx * s + ty * xy) - tz * zx),
      tz * yz + (tw * zx + (ty * s - tx * xy)),
      (tx * zx + (tw * xy + tz * s)) - ty * yz,
  };
}

Rotor2 rotor2_rotate(const Rotor2& a, const Rotor2& b) noexcept {
  return {b.s * a.s - a.xy * b.xy, b.s * a.xy + a.s * b.xy};
}

Rotor3 rotor3_rotate(const Rotor3& a, const Rotor3& b) noexcept {
  return {
      ((a.s * b.s - a.xy * b.xy) - a.zx * b.zx) - a.yz * b.yz,
      ((a.s * b.yz + a.yz * b.s) - a.zx * b.xy) + a.xy * b.zx,
      ((a.s * b.zx + a.zx * b.s) + a.yz * b.xy) - a.xy * b.yz,
      ((a.s * b.xy + a.xy * b.s) - a.yz * b.zx) + a.zx * b.yz,
  };
}

Vec2 vec2_reflect(const Vec2& v, const Vec2& n) noexcept {
  const double d = vec2_dot(v, n);
  const double k = d + d;
  return {v.x - k * n.x, v.y - k * n.y};
}
Vec3 vec3_reflect(const Vec3& v, const Vec3& n) noexcept {
  const double d = vec3_dot(v, n);
  const double k = d + d;
  return {v.x - k * n.x, v.y - k * n.y, v.z - k * n.z};
}
Vec4 vec4_reflect(const Vec4& v, const Vec4& n) noexcept {
  const double d = vec4_dot(v, n);
  const double k = d + d;
  return {v.x - k * n.x, v.y - k * n.y, v.z - k * n.z, v.w - k * n.w};
}

Rotor2 rotor2_from_angle(const double& angle) noexcept {
  const double h = angle * 0.5;
  return {std::cos(h), -std::sin(h)};
}

Rotor2 rotor2_from_angle_plane(const double& angle, const Bivec2& plane) noexcept {
  const double h = angle * 0.5;
  const double sin_h = std::sin(h);
  return {std::cos(h), -sin_h * plane.xy};
}

Rotor3 rotor3_from_angle_plane(const double& angle, const Bivec3& plane) noexcept {
  const double h = angle * 0.5;
  const double sin_h = std::sin(h);
  return {std::cos(h), -sin_h * plane.yz, -sin_h * plane.zx, -sin_h * plane.xy};
}

Rotor3 rotor3_from_euler(const double& yaw, const double& pitch, const double& roll) noexcept {
  const double hy = yaw * 0.5;
  const double hp = pitch * 0.5;
  const double hr = roll * 0.5;
  const double cy = std::cos(hy);
  const double sy = std::sin(hy);
  const double cp = std::cos(hp);
  const double sp = std::sin(hp);
  const double cr = std::cos(hr);
  const double sr = std::sin(hr);
  // Quaternion of Rz(yaw) Ry(pitch) Rx(roll); the rotor's bivector part is its negated vector.
  const double qx = (cy * sr) * cp - (cr * sy) * sp;
  const double qy = ((cr * cy) * sp) + ((sr * sy) * cp);
  const double qz = (cr * sy) * cp - (cy * sr) * sp;
  const double qw = ((sr * sy) * sp) + ((cr * cy) * cp);
  return {qw, -qx, -qy, -qz};
}

Rotor2 rotor2_rotation_between(const Vec2& a_in, const Vec2& b_in) noexcept {
  const double ka = 1.0 / vec2_length(a_in);
  const double kb = 1.0 / vec2_length(b_in);
  const Vec2 a{a_in.x * ka, a_in.y * ka};
  const Vec2 b{b_in.x * kb, b_in.y * kb};
  // 1 + b a, unnormalised
  const double s = vec2_dot(a, b) + 1.0;
  const double xy = b.x * a.y - b.y * a.x;
  const double l = std::sqrt(xy * xy + s * s);
  return {s / l, xy / l};
}

Rotor3 rotor3_rotation_between(const Vec3& a_in, const Vec3& b_in) noexcept {
  const double ka = 1.0 / vec3_length(a_in);
  const double kb = 1.0 / vec3_length(b_in);
  const Vec3 a{a_in.x * ka, a_in.y * ka, a_in.z * ka};
  const Vec3 b{b_in.x * kb, b_in.y * kb, b_in.z * kb};
  const double s = vec3_dot(a, b) + 1.0;
  const double yz = a.z * b.y - a.y * b.z;
  const double zx = a.x * b.z - a.z * b.x;
  const double xy = a.y * b.x - a.x * b.y;
  const double l = std::sqrt((yz * yz + (zx * zx + xy * xy)) + s * s);
  return {s / l, yz / l, zx / l, xy / l};
}

double rotor2_to_angle(const Rotor2& rotor) noexcept {
  const double a = std::acos(rotor.s);
  return a + a;
}

std::tuple<double, double, double> rotor3_to_euler(const Rotor3& r) noexcept {
  const double qx = -r.yz;
  const double qy = -r.zx;
  const double qz = -r.xy;
  const double qw = r.s;
  const double m00 = 1.0 - (2.0 * (qy * qy) + 2.0 * (qz * qz));
  const double m10 = 2.0 * (qx * qy + qw * qz);
  const double m20 = 2.0 * (qx * qz - qw * qy);
  const double m01 = 2.0 * (qx * qy - qw * qz);
  const double m11 = 1.0 - (2.0 * (qz * qz) + 2.0 * (qx * qx));
  const double m21 = 2.0 * (qw * qx + qy * qz);
  const double m22 = 1.0 - (2.0 * (qy * qy) + 2.0 * (qx * qx));
  const double c = std::sqrt(m21 * m21 + m22 * m22);
  // 2^-48; a NaN c fails the test and takes the gimbal-lock branch.
  constexpr double kLockEpsilon = 3.552713678800501e-15;
  if (c > kLockEpsilon) {
    return {std::atan2(m10, m00), std::atan2(-m20, c), std::atan2(m21, m22)};
  }
  return {std::atan2(-m01, m11), std::atan2(-m20, c), 0.0};
}

}  // namespace exec_graph_runner::geom
