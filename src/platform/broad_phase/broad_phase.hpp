#pragma once
// The simulator's broad phase: every collision proxy lives in one dynamic bounding-volume tree,
// and only proxies that moved this step and belong to the vehicle group alone (membership mask
// exactly 8) look for partners. Everything else (ground, map and asset geometry) is never used
// as a query, so static geometry is never paired with itself.

#include <BulletCollision/BroadphaseCollision/btBroadphaseInterface.h>
#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <BulletCollision/BroadphaseCollision/btOverlappingPairCache.h>

#include <memory>
#include <vector>

#include "framework/framework.hpp"

namespace broad_phase {

// Membership mask of vehicle colliders: collision group 4 and no other.
inline constexpr int kVehicleMembership = 8;

class CustomBroadPhase final : public btBroadphaseInterface {
 public:
  CustomBroadPhase();
  ~CustomBroadPhase() override;

  btBroadphaseProxy* createProxy(const btVector3& aabb_min, const btVector3& aabb_max,
                                 int shape_type, void* user_ptr, int group, int mask,
                                 btDispatcher* dispatcher) override;
  void destroyProxy(btBroadphaseProxy* proxy, btDispatcher* dispatcher) override;
  void setAabb(btBroadphaseProxy* proxy, const btVector3& aabb_min, const btVector3& aabb_max,
               btDispatcher* dispatcher) override;
  void getAabb(btBroadphaseProxy* proxy, btVector3& aabb_min, btVector3& aabb_max) const override;
  void rayTest(const btVector3& from, const btVector3& to, btBroadphaseRayCallback& callback,
               const btVector3& aabb_min, const btVector3& aabb_max) override;
  void aabbTest(const btVector3& aabb_min, const btVector3& aabb_max,
                btBroadphaseAabbCallback& callback) override;
  void calculateOverlappingPairs(btDispatcher* dispatcher) override;
  btOverlappingPairCache* getOverlappingPairCache() override { return pairs_; }
  const btOverlappingPairCache* getOverlappingPairCache() const override { return pairs_; }
  void getBroadphaseAabb(btVector3& aabb_min, btVector3& aabb_max) const override;
  void resetPool(btDispatcher*) override {}
  void printStats() override {}

  std::size_t proxy_count() const { return proxy_count_; }
  std::size_t leaf_count() const { return static_cast<std::size_t>(tree_.m_leaves); }

 private:
  struct Proxy;
  struct ProxyPool;
  void mark_modified(Proxy* p);
  // The proxy's leaf to its current box.
  void refit(Proxy* p);
  template <class F>
  void query(const btDbvtVolume& box, F&& visit);

  std::unique_ptr<ProxyPool> proxy_pool_;
  btDbvt tree_;
  btOverlappingPairCache* pairs_;
  std::vector<Proxy*> modified_;
  std::vector<const btDbvtNode*> stack_;  // kept between queries: no allocation once warm
  std::size_t proxy_count_ = 0;
  int next_uid_ = 1;
};

// Start-up system that puts a new CustomBroadPhase in place of the physics context's own.
framework::SystemConfig install_custom_broad_phase();

}  // namespace broad_phase
