#pragma once
// Goals: a flag with an invisible trigger around it. While active the flag is red and the
// trigger armed; the first body that moves into the trigger reaches the goal, which turns
// inactive (green flag, trigger taken away).

#include <memory>

#include "framework/framework.hpp"
#include "platform/render/assets.hpp"
#include "platform/utils/mesh3d.hpp"

namespace goal {

inline constexpr std::string_view kFlagModel = "flag/low_poly_golf_flag_animated.glb";

struct Goal {
  bool is_active = true;
  float height = 2.0f;  // half the straight part of the trigger capsule
  float radius = 1.0f;
};

struct GoalComponents {
  framework::Entity flag;  // the flag's cloth mesh, whose material shows the state
};

// The flag model is being loaded and set up.
struct GoalAssetLoading {};

// The flag's scene, while it loads.
struct GoalScene {
  render::SceneAsset handle;
};

struct GoalMaterials {
  std::shared_ptr<const utils::MaterialAsset> active_material;
  std::shared_ptr<const utils::MaterialAsset> inactive_material;
};

// Where flag models are loaded from.
struct GoalAssets {
  std::shared_ptr<render::AssetServer> server;
};

void initialize_goal(framework::Sys& s);
// Gives every newly added animation player the flag's first animation, repeating at half speed
// (players whose model lacks the flag's nodes play it onto nothing).
void start_goal_animation(framework::Sys& s);
void finish_loading_goal(framework::Sys& s);
void change_flag_color(framework::Sys& s);
void handle_goal_collisions(framework::Sys& s);
// Whether a goal's flag is still loading (not failed): physics steps wait for its trigger.
bool goal_setup_pending(const framework::World& world);

framework::Plugin goal_plugin();

}  // namespace goal
