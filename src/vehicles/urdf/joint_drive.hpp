#pragma once
// The constraints that move a robot's joints: its motors, speed limits, position limits and
// friction. Bullet solves a multibody constraint with the island of the colliders it finds on
// the constraint's own link (or anywhere on the robot, by kind), and never one that finds none:
// a joint whose link has no collider lost its limit, and a robot without colliders its motors.
// These are filed under one collision object the robot always has.

#include <BulletCollision/CollisionDispatch/btCollisionObject.h>
#include <BulletDynamics/Featherstone/btMultiBodyConstraint.h>
#include <BulletDynamics/Featherstone/btMultiBodyJointLimitConstraint.h>
#include <BulletDynamics/Featherstone/btMultiBodyJointMotor.h>

#include <cmath>
#include <utility>

namespace urdf_loader {

// A Bullet joint constraint solved with the island of `anchor`.
template <class Base>
class Islanded final : public Base {
 public:
  template <class... Args>
  explicit Islanded(const btCollisionObject* anchor, Args&&... args)
      : Base(std::forward<Args>(args)...), anchor_(anchor) {}
  int getIslandIdA() const override { return anchor_->getIslandTag(); }
  int getIslandIdB() const override { return anchor_->getIslandTag(); }

 private:
  const btCollisionObject* anchor_;
};

// One movable joint's motor and speed limit, as the rows of one constraint. The motor asks for
// `velocity` this step with at most `effort` (an impulse of effort times the step); the speed
// limit keeps the joint's speed within `max_velocity` with whatever it takes, so a load the
// motor cannot carry still turns the joint no faster than the file allows.
class JointRows final : public btMultiBodyConstraint {
 public:
  JointRows(btMultiBody* body, int link, const btCollisionObject* anchor);

  bool motor = true;       // false: a free joint
  float effort = 0;        // N m or N
  float velocity = 0;      // asked for this step
  float max_velocity = 0;  // 0: no limit

  // Whether the motor gave its whole effort in the last step the solver took.
  bool saturated() {
    return motor && last_bound_ > 0 && std::abs(getAppliedImpulse(0)) >= 0.999f * last_bound_;
  }

  void finalizeMultiDof() override;
  int getIslandIdA() const override { return anchor_->getIslandTag(); }
  int getIslandIdB() const override { return anchor_->getIslandTag(); }
  void createConstraintRows(btMultiBodyConstraintArray& rows, btMultiBodyJacobianData& data,
                            const btContactSolverInfo& info) override;
  void debugDraw(btIDebugDraw*) override {}

 private:
  void add_row(btMultiBodyConstraintArray& rows, btMultiBodyJacobianData& data,
               const btContactSolverInfo& info, int row, btScalar lower, btScalar upper,
               btScalar velocity);
  const btCollisionObject* anchor_;
  btScalar last_bound_ = 0;  // the motor's impulse bound in the last step
};

}  // namespace urdf_loader
