#pragma once
// Small 3-D math for transforms: vectors, unit quaternions and affine transforms (Y up).

#include <cmath>

namespace framework {

struct Vec3 {
  float x = 0, y = 0, z = 0;
  friend constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
  friend constexpr bool operator==(Vec3, Vec3) = default;
  constexpr float dot(Vec3 o) const { return x * o.x + y * o.y + z * o.z; }
  constexpr Vec3 cross(Vec3 o) const {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
  float length() const { return std::sqrt(dot(*this)); }
};

struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  friend constexpr bool operator==(Quat, Quat) = default;
  static Quat from_axis_angle(Vec3 axis, float angle) {
    const float s = std::sin(angle / 2) / axis.length();
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
  }
  friend constexpr Quat operator*(Quat a, Quat b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
  }
  constexpr Vec3 rotate(Vec3 v) const {
    const Vec3 u{x, y, z};
    const Vec3 t = u.cross(v) * 2.0f;
    return v + t * w + u.cross(t);
  }
};

// Local transform relative to the parent.
struct Transform {
  Vec3 translation{};
  Quat rotation{};
  Vec3 scale{1, 1, 1};
  static Transform from_xyz(float x, float y, float z) { return {{x, y, z}, {}, {1, 1, 1}}; }
  Vec3 apply(Vec3 p) const { return rotation.rotate(p * scale) + translation; }
};

// World-space transform, computed from the hierarchy each frame. Non-uniform scale under a
// rotated parent is approximated (scale kept per axis), as is usual for scene graphs.
struct GlobalTransform {
  Transform value{};
  GlobalTransform mul(const Transform& local) const {
    Transform out;
    out.translation = value.apply(local.translation);
    out.rotation = value.rotation * local.rotation;
    out.scale = value.scale * local.scale;
    return {out};
  }
};

}  // namespace framework
