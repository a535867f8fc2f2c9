#include "interface/editor/transform.hpp"

#include <algorithm>
#include <cmath>

#include "interface/editor/action_logger.hpp"
#include "interface/editor/editor.hpp"
#include "platform/gizmos/transform_gizmo.hpp"

namespace editor {

using framework::Quat;

EulerYxz to_euler_yxz(Quat q) {
  const float m00 = 1 - 2 * (q.y * q.y + q.z * q.z);
  const float m02 = 2 * (q.x * q.z + q.w * q.y);
  const float m10 = 2 * (q.x * q.y + q.w * q.z);
  const float m11 = 1 - 2 * (q.x * q.x + q.z * q.z);
  const float m12 = 2 * (q.y * q.z - q.w * q.x);
  const float m20 = 2 * (q.x * q.z - q.w * q.y);
  const float m22 = 1 - 2 * (q.x * q.x + q.y * q.y);
  EulerYxz e;
  e.x = std::asin(std::clamp(-m12, -1.0f, 1.0f));
  if (std::abs(m12) < 0.9999999f) {
    e.y = std::atan2(m02, m22);
    e.z = std::atan2(m10, m11);
  } else {
    // Looking straight up or down: the turns about Y and Z coincide; keep it all in Y.
    e.y = std::atan2(-m20, m00);
    e.z = 0;
  }
  return e;
}

Quat from_euler_yxz(EulerYxz e) {
  return Quat::from_axis_angle({0, 1, 0}, e.y) * Quat::from_axis_angle({1, 0, 0}, e.x) *
         Quat::from_axis_angle({0, 0, 1}, e.z);
}

void TranslationLock::apply(framework::Sys& sys) {
  sys.query<framework::Transform, const TranslationLock>().each(
      [](framework::Entity, framework::Transform& t, const TranslationLock& l) {
        if (l.x) t.translation.x = *l.x;
        if (l.y) t.translation.y = *l.y;
        if (l.z) t.translation.z = *l.z;
      });
}

void RotationLock::apply(framework::Sys& sys) {
  sys.query<framework::Transform, const RotationLock>().each(
      [](framework::Entity, framework::Transform& t, const RotationLock& l) {
        auto e = to_euler_yxz(t.rotation);
        if (l.y) e.y = *l.y;
        if (l.x) e.x = *l.x;
        if (l.z) e.z = *l.z;
        t.rotation = from_euler_yxz(e);
      });
}

void on_transform_operation_enter(framework::Sys& sys) {
  for (auto e : sys.query<const Selection, const Editable>().entities())
    sys.commands().insert(e, gizmos::GizmoTarget{});
}

void on_transform_operation_exit(framework::Sys& sys) {
  const auto* moved = sys.get_resource<TransformedEntities>();
  const auto* logger = sys.get_resource<ActionLogger>();
  if (moved && logger) {
    sys.query<const Editable, const framework::Transform>().each(
        [&](framework::Entity e, const Editable&, const framework::Transform& t) {
          for (const auto& [stamp, entity] : moved->entries) {
            if (entity != e) continue;
            // A record that cannot be written is dropped; the logger warns once.
            (void)logger->write_action_record(Action{stamp, ActionType::Move, e.index, t});
          }
        });
  }
  for (auto e : sys.query<const gizmos::GizmoTarget>().entities())
    sys.commands().remove<gizmos::GizmoTarget>(e);
}

}  // namespace editor
