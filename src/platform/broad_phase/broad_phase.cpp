#include "platform/broad_phase/broad_phase.hpp"

#include <algorithm>

#include "platform/physics/physics.hpp"

namespace broad_phase {

struct CustomBroadPhase::Proxy : btBroadphaseProxy {
  Proxy(const btVector3& mn, const btVector3& mx, void* user, int group, int mask)
      : btBroadphaseProxy(mn, mx, user, group, mask) {}
  btDbvtNode* leaf = nullptr;
  bool modified = false;
};

namespace {

// Drops pairs whose boxes no longer overlap (the tree only ever adds pairs).
struct StalePairs : btOverlapCallback {
  bool processOverlap(btBroadphasePair& pair) override {
    const auto* a = pair.m_pProxy0;
    const auto* b = pair.m_pProxy1;
    return !TestAabbAgainstAabb2(a->m_aabbMin, a->m_aabbMax, b->m_aabbMin, b->m_aabbMax);
  }
};

}  // namespace

CustomBroadPhase::CustomBroadPhase() {
  void* mem = btAlignedAlloc(sizeof(btHashedOverlappingPairCache), 16);
  pairs_ = new (mem) btHashedOverlappingPairCache();
}

CustomBroadPhase::~CustomBroadPhase() {
  pairs_->~btOverlappingPairCache();
  btAlignedFree(pairs_);
}

btBroadphaseProxy* CustomBroadPhase::createProxy(const btVector3& aabb_min,
                                                 const btVector3& aabb_max, int, void* user_ptr,
                                                 int group, int mask, btDispatcher*) {
  auto* p = new Proxy(aabb_min, aabb_max, user_ptr, group, mask);
  p->m_uniqueId = next_uid_++;
  p->leaf = tree_.insert(btDbvtVolume::FromMM(aabb_min, aabb_max), p);
  ++proxy_count_;
  mark_modified(p);
  return p;
}

// Bullet frees the proxy's owner right after this call, so its leaf and its pairs go now.
void CustomBroadPhase::destroyProxy(btBroadphaseProxy* proxy, btDispatcher* dispatcher) {
  auto* p = static_cast<Proxy*>(proxy);
  tree_.remove(p->leaf);
  pairs_->removeOverlappingPairsContainingProxy(p, dispatcher);
  if (p->modified) std::erase(modified_, p);
  --proxy_count_;
  delete p;
}

void CustomBroadPhase::setAabb(btBroadphaseProxy* proxy, const btVector3& aabb_min,
                               const btVector3& aabb_max, btDispatcher*) {
  auto* p = static_cast<Proxy*>(proxy);
  // Bullet refreshes every box each step; only a box that really changed counts as modified.
  if (p->m_aabbMin == aabb_min && p->m_aabbMax == aabb_max) return;
  p->m_aabbMin = aabb_min;
  p->m_aabbMax = aabb_max;
  mark_modified(p);
}

void CustomBroadPhase::getAabb(btBroadphaseProxy* proxy, btVector3& aabb_min,
                               btVector3& aabb_max) const {
  aabb_min = proxy->m_aabbMin;
  aabb_max = proxy->m_aabbMax;
}

void CustomBroadPhase::mark_modified(Proxy* p) {
  if (p->modified) return;
  p->modified = true;
  modified_.push_back(p);
}

template <class F>
void CustomBroadPhase::query(const btDbvtVolume& box, F&& visit) {
  if (!tree_.m_root) return;
  stack_.clear();
  stack_.push_back(tree_.m_root);
  while (!stack_.empty()) {
    const btDbvtNode* n = stack_.back();
    stack_.pop_back();
    if (!Intersect(n->volume, box)) continue;
    if (n->isleaf()) {
      visit(static_cast<Proxy*>(n->data));
    } else {
      stack_.push_back(n->childs[1]);
      stack_.push_back(n->childs[0]);
    }
  }
}

void CustomBroadPhase::calculateOverlappingPairs(btDispatcher* dispatcher) {
  if (modified_.empty()) return;
  for (Proxy* p : modified_) {
    btDbvtVolume box = btDbvtVolume::FromMM(p->m_aabbMin, p->m_aabbMax);
    tree_.update(p->leaf, box);
  }
  tree_.optimizeIncremental(1);
  for (Proxy* p : modified_) {
    p->modified = false;
    if (p->m_collisionFilterGroup != kVehicleMembership) continue;
    query(btDbvtVolume::FromMM(p->m_aabbMin, p->m_aabbMax), [&](Proxy* other) {
      if (other == p) return;  // a proxy never pairs with itself
      if (!pairs_->needsBroadphaseCollision(p, other)) return;
      if (!pairs_->findPair(p, other)) pairs_->addOverlappingPair(p, other);
    });
  }
  modified_.clear();
  StalePairs stale;
  pairs_->processAllOverlappingPairs(&stale, dispatcher);
}

void CustomBroadPhase::rayTest(const btVector3& from, const btVector3& to,
                               btBroadphaseRayCallback& callback, const btVector3& aabb_min,
                               const btVector3& aabb_max) {
  if (!tree_.m_root) return;
  struct Visitor : btDbvt::ICollide {
    btBroadphaseRayCallback& cb;
    explicit Visitor(btBroadphaseRayCallback& c) : cb(c) {}
    void Process(const btDbvtNode* leaf) override {
      cb.process(static_cast<btBroadphaseProxy*>(leaf->data));
    }
  } visitor(callback);
  btAlignedObjectArray<const btDbvtNode*> stack;
  tree_.rayTestInternal(tree_.m_root, from, to, callback.m_rayDirectionInverse, callback.m_signs,
                        callback.m_lambda_max, aabb_min, aabb_max, stack, visitor);
}

void CustomBroadPhase::aabbTest(const btVector3& aabb_min, const btVector3& aabb_max,
                                btBroadphaseAabbCallback& callback) {
  query(btDbvtVolume::FromMM(aabb_min, aabb_max), [&](Proxy* p) { callback.process(p); });
}

void CustomBroadPhase::getBroadphaseAabb(btVector3& aabb_min, btVector3& aabb_max) const {
  if (tree_.m_root) {
    aabb_min = tree_.m_root->volume.Mins();
    aabb_max = tree_.m_root->volume.Maxs();
  } else {
    aabb_min.setValue(-BT_LARGE_FLOAT, -BT_LARGE_FLOAT, -BT_LARGE_FLOAT);
    aabb_max.setValue(BT_LARGE_FLOAT, BT_LARGE_FLOAT, BT_LARGE_FLOAT);
  }
}

framework::SystemConfig install_custom_broad_phase() {
  return framework::system("install_custom_broad_phase", [](framework::Sys& s) {
    s.resource<physics::PhysicsContext>().replace_broadphase(std::make_unique<CustomBroadPhase>());
  });
}

}  // namespace broad_phase
