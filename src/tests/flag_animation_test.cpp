// Keyframe animation: sampling of channels, the goal flag's wave read from its model and played
// at half speed, and players on other models that lack the flag's nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "physics_app.hpp"
#include "platform/animation/animation.hpp"
#include "platform/render/gltf.hpp"
#include "platform/time/time.hpp"
#include "world/goal/goal.hpp"

using framework::Entity;
using framework::Transform;
using render::AnimationChannel;
using render::AnimationPath;
using render::Interpolation;

namespace {

const char* kAssets = VSR_TEST_DIR "/../../assets";

TEST(Animation, SamplesChannels) {
  const AnimationChannel linear{
      {"n"}, AnimationPath::Translation, Interpolation::Linear, {1, 3}, {0, 0, 0, 2, 4, -6}};
  const AnimationChannel step{
      {"n"}, AnimationPath::Scale, Interpolation::Step, {0, 1}, {1, 1, 1, 2, 2, 2}};
  // Cubic spline keys: in-tangent, value, out-tangent; zero tangents ease in and out.
  const AnimationChannel cubic{{"n"},
                               AnimationPath::Translation,
                               Interpolation::CubicSpline,
                               {0, 2},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0}};
  // A quarter turn about y, reached through the shorter arc from a negated identity.
  const float h = std::sqrt(0.5f);
  const AnimationChannel turn{
      {"n"}, AnimationPath::Rotation, Interpolation::Linear, {0, 1}, {0, 0, 0, -1, 0, h, 0, h}};
  struct Case {
    const AnimationChannel* channel;
    float t;
    std::array<float, 3> expect;
  };
  const std::vector<Case> cases = {
      {&linear, 0.0f, {0, 0, 0}},
      {&linear, 2.0f, {1, 2, -3}},
      {&linear, 9.0f, {2, 4, -6}},
      {&step, 0.99f, {1, 1, 1}},
      {&step, 1.0f, {2, 2, 2}},
      {&cubic, 1.0f, {4, 0, 0}},
      {&cubic, 0.5f, {8 * 0.15625f, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto v = render::sample(*c.channel, c.t);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.expect[i], 1e-5f) << "t=" << c.t << " i=" << i;
  }
  const auto half = render::sample(turn, 0.5f);
  EXPECT_NEAR(half[0] * half[0] + half[1] * half[1] + half[2] * half[2] + half[3] * half[3], 1.0f,
              1e-5f);
  // An eighth turn about +y, not a turn the long way round.
  EXPECT_NEAR(std::abs(half[1]), std::sin(std::numbers::pi_v<float> / 8), 1e-3f);
  EXPECT_GT(half[1] * half[3], 0.0f);
}

struct FlagApp {
  framework::App app;
  FlagApp() {
    app.world().insert_resource(goal::GoalAssets{std::make_shared<render::AssetServer>(kAssets)});
    test::add_physics(app);
    app.add_plugin(animation::animation_plugin());
    app.add_plugin(goal::goal_plugin());
  }
  framework::World& w() { return app.world(); }
  void frame() {
    app.update();
    w().run_schedule(vastrel_sim::time::kPhysicsSchedule);
  }
  Entity named(const std::string& name) {
    for (Entity e : framework::Query<const framework::Name>(w(), 0, 0).entities())
      if (w().get<framework::Name>(e)->value == name) return e;
    return {};
  }
};

TEST(Animation, GoalFlagWavesAtHalfSpeed) {
  auto model = render::load_gltf(kAssets, goal::kFlagModel);
  ASSERT_TRUE(model) << model.error();
  ASSERT_FALSE(model->animations.empty()) << "the flag model has no animation";
  const auto& clip = model->animations[0];
  ASSERT_GT(clip.duration, 0.0f);

  FlagApp a;
  const Entity goal = a.w().spawn_with(Transform::from_xyz(0, 0, 0), goal::Goal{});
  // Another animated model, whose nodes are not the flag's: it gets the clip and stays still.
  const Entity other = a.w().spawn_with(Transform::from_xyz(5, 0, 0));
  animation::AnimationTargets others;
  others.by_path[{"crane"}] = other;
  a.w().insert(other, std::move(others));
  a.w().insert(other, animation::AnimationPlayer{});

  a.frame();
  a.w().resource<goal::GoalAssets>().server->wait_all();
  for (int i = 0; i < 3; ++i) a.frame();
  ASSERT_TRUE(a.w().has<goal::GoalComponents>(goal));
  const Entity root = a.named("flag"), cloth = a.named("flag-mesh");
  ASSERT_NE(root, Entity{});
  ASSERT_NE(cloth, Entity{});
  for (const Entity e : {root, other}) {
    const auto* player = a.w().get<animation::AnimationPlayer>(e);
    ASSERT_TRUE(player && player->active);
    EXPECT_EQ(player->active->speed, 0.5f);
    EXPECT_TRUE(player->active->repeat);
    const auto* graph = a.w().get<animation::AnimationGraphHandle>(e);
    ASSERT_TRUE(graph && graph->graph && graph->graph->clips.size() == 1u);
    EXPECT_EQ(graph->graph->clips[0]->name, clip.name);
  }

  // Steps of a quarter of the clip's length: the cloth follows the clip at half that pace.
  const auto* channel = &clip.channels[0];
  ASSERT_EQ(channel->target, (std::vector<std::string>{"flag", "flag-mesh"}));
  a.w().get_mut<animation::AnimationPlayer>(root)->active->seconds = 0;
  double at = 0;
  std::vector<framework::Quat> seen;
  for (int i = 0; i < 6; ++i) {
    animation::advance_animations(a.w(), clip.duration / 4);
    at = std::fmod(at + 0.5 * clip.duration / 4, clip.duration);
    const auto expect = render::sample(*channel, float(at));
    const auto q = a.w().get<Transform>(cloth)->rotation;
    EXPECT_NEAR(q.x, expect[0], 1e-5f);
    EXPECT_NEAR(q.y, expect[1], 1e-5f);
    EXPECT_NEAR(q.z, expect[2], 1e-5f);
    EXPECT_NEAR(q.w, expect[3], 1e-5f);
    seen.push_back(q);
  }
  EXPECT_NE(seen[0], seen[1]) << "the flag does not move";
  EXPECT_EQ(a.w().get<Transform>(other)->rotation, framework::Quat{});
}

}  // namespace
