#pragma once
// Keyframe animation players: a player sits on the root of an animated model, knows the model's
// entities by their name paths, and plays one clip of its animation graph onto their transforms
// once per frame, before transforms are propagated.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/animation.hpp"

namespace animation {

// The clips a player can play, by index.
struct AnimationGraph {
  std::vector<std::shared_ptr<const render::AnimationClip>> clips;
};

// On a player's entity: the graph it plays from.
struct AnimationGraphHandle {
  std::shared_ptr<const AnimationGraph> graph;
};

// The entities of the player's model by the node names from the model's root down to them.
struct AnimationTargets {
  std::map<std::vector<std::string>, framework::Entity> by_path;
};

struct ActiveAnimation {
  std::size_t clip = 0;  // index in the graph
  float speed = 1.0f;
  bool repeat = false;
  double seconds = 0;  // position in the clip before speed is applied
};

struct AnimationPlayer {
  std::optional<ActiveAnimation> active;

  // Starts `clip` from its beginning; returns it for further settings.
  ActiveAnimation& play(std::size_t clip) {
    active = ActiveAnimation{clip};
    return *active;
  }
};

// Advances every playing player by `dt` seconds and writes its clip onto its targets' transforms.
void advance_animations(framework::World& world, double dt);

// Evaluation each frame in post-update, before transform propagation (label below).
inline constexpr const char* kAnimateTargets = "animation::animate_targets";
framework::Plugin animation_plugin();

}  // namespace animation
