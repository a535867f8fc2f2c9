#include "platform/broad_phase/broad_phase.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/physics/object_pool.hpp"
#include "platform/physics/physics.hpp"

namespace broad_phase {

struct CustomBroadPhase::Proxy : btBroadphaseProxy {
  Proxy(const btVector3& mn, const btVector3& mx, void* user, int group, int mask)
      : btBroadphaseProxy(mn, mx, user, group, mask) {}
  btDbvtNode* leaf = nullptr;
  // The box around the leaf's place in the tree, its box when last inserted grown by a margin:
  // a leaf that stays inside it is refitted where it is rather than taken out and put back.
  btDbvtVolume anchor;
  bool modified = false;
};

// Proxies side by side in the order they were made, as the per-step walks visit them.
struct CustomBroadPhase::ProxyPool : physics::ObjectPool<Proxy> {};

namespace {

// Drops pairs whose boxes no longer overlap (the tree only ever adds pairs).
struct StalePairs : btOverlapCallback {
  bool processOverlap(btBroadphasePair& pair) override {
    const auto* a = pair.m_pProxy0;
    const auto* b = pair.m_pProxy1;
    return !TestAabbAgainstAabb2(a->m_aabbMin, a->m_aabbMax, b->m_aabbMin, b->m_aabbMax);
  }
};

// Whether two boxes meet, touching included: Bullet's generic test (every axis's minimum at most
// the other's maximum, false for NaN) on all three axes at once.
inline bool meet(const btDbvtVolume& a, const btDbvtVolume& b) {
#if defined(__SSE2__)
  const __m128 below = _mm_cmple_ps(_mm_loadu_ps(a.Mins()), _mm_loadu_ps(b.Maxs()));
  const __m128 above = _mm_cmpge_ps(_mm_loadu_ps(a.Maxs()), _mm_loadu_ps(b.Mins()));
  return (_mm_movemask_ps(_mm_and_ps(below, above)) & 7) == 7;
#else
  return Intersect(a, b);
#endif
}

// How far a leaf may wander from where it was inserted before it is inserted anew.
constexpr btScalar kAnchorMargin = 0.05f;

btDbvtVolume anchor_of(const btDbvtVolume& box) {
  btDbvtVolume a = box;
  a.Expand(btVector3(kAnchorMargin, kAnchorMargin, kAnchorMargin));
  return a;
}

}  // namespace

CustomBroadPhase::CustomBroadPhase() : proxy_pool_(std::make_unique<ProxyPool>()) {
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
  auto* p = proxy_pool_->make(aabb_min, aabb_max, user_ptr, group, mask);
  p->m_uniqueId = next_uid_++;
  p->leaf = tree_.insert(btDbvtVolume::FromMM(aabb_min, aabb_max), p);
  p->anchor = anchor_of(p->leaf->volume);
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
  proxy_pool_->release(p);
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

// Depth first, the first child before the second; children are tested before they are pushed,
// so only nodes whose box meets the query's go on the stack. The stack never holds more than
// one node per level plus one, so it is sized to the tree's height once per query.
template <class F>
void CustomBroadPhase::query(const btDbvtVolume& box, F&& visit) {
  if (!tree_.m_root || !meet(tree_.m_root->volume, box)) return;
  const auto need = static_cast<std::size_t>(tree_.m_leaves) + 1;
  if (stack_.size() < need) stack_.resize(need);
  const btDbvtNode** stack = stack_.data();
  std::size_t top = 0;
  stack[top++] = tree_.m_root;
  while (top > 0) {
    const btDbvtNode* n = stack[--top];
    if (n->isleaf()) {
      visit(static_cast<Proxy*>(n->data));
      continue;
    }
    const btDbvtNode* first = n->childs[0];
    const btDbvtNode* second = n->childs[1];
    if (meet(second->volume, box)) stack[top++] = second;
    if (meet(first->volume, box)) stack[top++] = first;
  }
}

void CustomBroadPhase::refit(Proxy* p) {
  btDbvtVolume box = btDbvtVolume::FromMM(p->m_aabbMin, p->m_aabbMax);
  if (!p->anchor.Contain(box)) {
    // Moved far: taken out and put back where it now fits best.
    tree_.update(p->leaf, box);
    p->anchor = anchor_of(box);
    return;
  }
  // Near where it was: the leaf takes its exact new box, and each ancestor that does not yet
  // hold it grows to; above the first one that holds it every ancestor does.
  p->leaf->volume = box;
  for (btDbvtNode* n = p->leaf->parent; n && !n->volume.Contain(box); n = n->parent)
    Merge(n->volume, box, n->volume);
}

void CustomBroadPhase::calculateOverlappingPairs(btDispatcher* dispatcher) {
  if (modified_.empty()) return;
  for (Proxy* p : modified_) refit(p);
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
    // Made again at every reset: a restarted world's pairs start from a fresh broad phase.
    s.resource<physics::PhysicsContext>().use_broadphase(
        [] { return std::make_unique<CustomBroadPhase>(); });
  });
}

}  // namespace broad_phase
