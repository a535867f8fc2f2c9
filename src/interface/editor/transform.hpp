#pragma once
// The Move operation (the transform gizmo over the selected editable objects, its moves written
// to the action log on leaving) and the locks that keep objects on the ground and upright.

#include <optional>

#include "framework/framework.hpp"

namespace editor {

// A present value pins that coordinate of the translation.
struct TranslationLock {
  std::optional<float> x;
  std::optional<float> y = 0.0f;
  std::optional<float> z;
  static void apply(framework::Sys& sys);
};

// A present value pins the rotation angle (radians) about that axis; Euler order Y, X, Z.
struct RotationLock {
  std::optional<float> x = 0.0f;
  std::optional<float> y;
  std::optional<float> z = 0.0f;
  static void apply(framework::Sys& sys);
};

// Intrinsic Y-X-Z Euler angles (about Y, about X, about Z) of a unit quaternion, and back.
struct EulerYxz {
  float y = 0, x = 0, z = 0;
};
EulerYxz to_euler_yxz(framework::Quat q);
framework::Quat from_euler_yxz(EulerYxz e);

void on_transform_operation_enter(framework::Sys& sys);
void on_transform_operation_exit(framework::Sys& sys);

}  // namespace editor
