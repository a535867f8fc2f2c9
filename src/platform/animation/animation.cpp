#include "platform/animation/animation.hpp"

#include <algorithm>
#include <cmath>

#include "platform/time/time.hpp"

namespace animation {

void advance_animations(framework::World& world, double dt) {
  struct Pose {
    framework::Entity target;
    render::AnimationPath path;
    std::array<float, 4> value;
  };
  std::vector<Pose> poses;
  std::vector<framework::Entity> players;
  framework::Query<const AnimationPlayer, const AnimationGraphHandle, const AnimationTargets>(world,
                                                                                              0, 0)
      .each([&](framework::Entity e, const AnimationPlayer& p, const AnimationGraphHandle&,
                const AnimationTargets&) {
        if (p.active) players.push_back(e);
      });
  for (const auto e : players) {
    auto& active = *world.get_mut<AnimationPlayer>(e)->active;
    const auto& graph = world.get<AnimationGraphHandle>(e)->graph;
    if (!graph || active.clip >= graph->clips.size() || !graph->clips[active.clip]) continue;
    const auto& clip = *graph->clips[active.clip];
    active.seconds += dt * active.speed;
    double t = active.seconds;
    if (clip.duration > 0) {
      if (active.repeat) {
        t = std::fmod(t, double(clip.duration));
        if (t < 0) t += clip.duration;
        active.seconds = t;  // keeps precision over long runs
      } else {
        t = std::clamp(t, 0.0, double(clip.duration));
      }
    }
    const auto& targets = world.get<AnimationTargets>(e)->by_path;
    for (const auto& channel : clip.channels) {
      const auto it = targets.find(channel.target);
      if (it == targets.end()) continue;  // not part of this model
      poses.push_back({it->second, channel.path, render::sample(channel, float(t))});
    }
  }
  for (const auto& p : poses) {
    auto* tr = world.get_mut<framework::Transform>(p.target);
    if (!tr) continue;
    const auto& v = p.value;
    switch (p.path) {
      case render::AnimationPath::Translation:
        tr->translation = {v[0], v[1], v[2]};
        break;
      case render::AnimationPath::Rotation:
        tr->rotation = {v[0], v[1], v[2], v[3]};
        break;
      case render::AnimationPath::Scale:
        tr->scale = {v[0], v[1], v[2]};
        break;
    }
  }
}

namespace {

// The simulated time the players were last advanced to.
struct AnimationClock {
  framework::Duration shown{0};
};

}  // namespace

framework::Plugin animation_plugin() {
  return {"AnimationPlugin", [](framework::App& app) {
            // Players follow simulated time, as everything a camera sensor sees does: a paused
            // world holds still, and a frame shows the same pose at the same simulated time
            // however the steps were grouped into passes. A restart's clock starts them afresh.
            app.add_systems(framework::kPostUpdate,
                            framework::system(kAnimateTargets, [](framework::Sys& sys) {
                              const auto* time =
                                  sys.get_resource<vastrel_sim::time::PhysicsTime>();
                              auto& clock = sys.world().init_resource<AnimationClock>();
                              const framework::Duration now =
                                  time ? time->elapsed() : framework::Duration{0};
                              const framework::Duration dt =
                                  now >= clock.shown ? now - clock.shown : now;
                              clock.shown = now;
                              advance_animations(sys.world(),
                                                 std::chrono::duration<double>(dt).count());
                            }).before_label("propagate_transforms"));
          }};
}

}  // namespace animation
