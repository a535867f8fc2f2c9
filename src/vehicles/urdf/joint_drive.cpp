#include "vehicles/urdf/joint_drive.hpp"

#include <BulletDynamics/Featherstone/btMultiBody.h>

#include <algorithm>

namespace urdf_loader {

namespace {
// Rows 0: motor, 1: speed at most max_velocity, 2: speed at least -max_velocity.
constexpr int kRows = 3;
// The speed limit's impulse bound per step (N m s): far beyond any robot's load.
constexpr btScalar kSpeedLimitImpulse = 1e9f;
// The fraction of its speed limit past which a joint's limit is solved in a step.
constexpr btScalar kSpeedLimitReach = 0.5f;
}  // namespace

JointRows::JointRows(btMultiBody* body, int link, const btCollisionObject* anchor)
    : btMultiBodyConstraint(body, body, link, body->getLink(link).m_parent, kRows, true,
                            MULTIBODY_CONSTRAINT_1DOF_JOINT_MOTOR),
      anchor_(anchor) {}

void JointRows::finalizeMultiDof() {
  allocateJacobiansMultiDof();
  const int offset = 6 + m_bodyA->getLink(m_linkA).m_dofOffset;
  for (int row = 0; row < kRows; ++row) jacobianA(row)[offset] = 1;
  m_numDofsFinalized = m_jacSizeBoth;
}

void JointRows::add_row(btMultiBodyConstraintArray& rows, btMultiBodyJacobianData& data,
                        const btContactSolverInfo& info, int row, btScalar lower, btScalar upper,
                        btScalar target) {
  const btVector3 none(0, 0, 0);
  btMultiBodySolverConstraint& c = rows.expandNonInitializing();
  fillMultiBodyConstraint(c, data, jacobianA(row), jacobianB(row), none, none, none, none, 0, info,
                          lower, upper, false, 1, false, target);
  c.m_orgConstraint = this;
  c.m_orgDofIndex = row;
  const btMultibodyLink& link = m_bodyA->getLink(m_linkA);
  const btQuaternion turn = link.m_cachedWorldTransform.getRotation();
  if (link.m_jointType == btMultibodyLink::ePrismatic) {
    const btVector3 axis = quatRotate(turn, link.m_axes[0].m_bottomVec);
    c.m_contactNormal1 = axis;
    c.m_contactNormal2 = -axis;
    c.m_relpos1CrossNormal.setZero();
    c.m_relpos2CrossNormal.setZero();
  } else {
    const btVector3 axis = quatRotate(turn, link.m_axes[0].m_topVec);
    c.m_contactNormal1.setZero();
    c.m_contactNormal2.setZero();
    c.m_relpos1CrossNormal = axis;
    c.m_relpos2CrossNormal = -axis;
  }
}

void JointRows::createConstraintRows(btMultiBodyConstraintArray& rows,
                                     btMultiBodyJacobianData& data,
                                     const btContactSolverInfo& info) {
  if (m_numDofsFinalized != m_jacSizeBoth) finalizeMultiDof();
  if (m_numDofsFinalized != m_jacSizeBoth) return;
  const btScalar impulse = effort * info.m_timeStep;
  last_bound_ = impulse;
  internalSetAppliedImpulse(0, 0);
  if (motor && impulse > 0) {
    const btScalar v =
        max_velocity > 0 ? std::clamp(velocity, -max_velocity, max_velocity) : velocity;
    add_row(rows, data, info, 0, -impulse, impulse, v);
  }
  if (max_velocity > 0) {
    // One-sided: each row only ever slows the joint. The joint's speed here is where the step's
    // forces would take it before any constraint; a row is solved only when that speed is past
    // half the limit its way: rows that cannot act cost a humanoid's solver half its time.
    const btScalar free = m_bodyA->getJointVel(m_linkA);
    if (free > kSpeedLimitReach * max_velocity)
      add_row(rows, data, info, 1, -kSpeedLimitImpulse, 0, max_velocity);
    if (free < -kSpeedLimitReach * max_velocity)
      add_row(rows, data, info, 2, 0, kSpeedLimitImpulse, -max_velocity);
  }
}

}  // namespace urdf_loader
