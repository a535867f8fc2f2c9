#pragma once
// Small linear algebra for the renderer: column-major matrices as OpenGL takes them, right-handed
// coordinates with y up and cameras looking along -z.

#include <array>
#include <cmath>

namespace render {

struct Vec2 {
  float x = 0, y = 0;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
  Vec3 operator+(Vec3 o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(Vec3 o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator-() const { return {-x, -y, -z}; }
  Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
  Vec3 operator/(float s) const { return {x / s, y / s, z / s}; }
  bool operator==(const Vec3&) const = default;
};

struct Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
  bool operator==(const Vec4&) const = default;
};

inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vec3 v) { return std::sqrt(dot(v, v)); }
// The zero vector stays zero.
inline Vec3 normalize(Vec3 v) {
  float l = length(v);
  return l > 0 ? v / l : v;
}

// Rotation as a unit quaternion, w the scalar part.
struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  static Quat from_axis_angle(Vec3 axis, float radians);
  Quat operator*(Quat o) const;
  Vec3 rotate(Vec3 v) const;
  bool operator==(const Quat&) const = default;
};

// Column-major: m[column * 4 + row].
struct Mat4 {
  std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  static Mat4 identity() { return {}; }
  static Mat4 translation(Vec3 t);
  static Mat4 scale(Vec3 s);
  static Mat4 rotation(Quat q);
  // Translation, rotation, scale applied in the order scale, rotate, translate.
  static Mat4 trs(Vec3 t, Quat r, Vec3 s);
  static Mat4 perspective(float fov_y_radians, float aspect, float near, float far);
  static Mat4 orthographic(float left, float right, float bottom, float top, float near, float far);
  // World-from-view transform of a camera at `eye` looking at `target`.
  static Mat4 looking_at(Vec3 eye, Vec3 target, Vec3 up);

  float& at(int row, int column) { return m[column * 4 + row]; }
  float at(int row, int column) const { return m[column * 4 + row]; }
  Mat4 operator*(const Mat4& o) const;
  Vec4 operator*(Vec4 v) const;
  Vec3 transform_point(Vec3 p) const;
  Vec3 transform_vector(Vec3 v) const;
  Vec3 translation_part() const { return {m[12], m[13], m[14]}; }
  // General inverse; a singular matrix gives the identity.
  Mat4 inverse() const;
  Mat4 transposed() const;
};

struct Transform {
  Vec3 translation{};
  Quat rotation{};
  Vec3 scale{1, 1, 1};
  Mat4 matrix() const { return Mat4::trs(translation, rotation, scale); }
};

constexpr float kPi = 3.14159265358979323846f;

}  // namespace render
