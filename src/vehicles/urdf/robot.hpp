#pragma once
// URDF robots, the simulator's side: hands freshly spawned robot entities to the URDF loader,
// pairs what it reports back by marker, and forwards joint velocity changes as motor commands.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.hpp"
#include "platform/objects/loading.hpp"
#include "vehicles/urdf/urdf_loader.hpp"

namespace drone::urdf {

struct UrdfRobotLoadingMarker {
  std::uint32_t marker = 0;
};

struct UrdfRobotController {
  urdf_loader::UrdfHandle handle;
  std::vector<float> velocities;  // one per movable joint, in description order
};

// Told once whether the robot on its entity was spawned (its body is built this frame) or why
// not; a robot removed before either is told that.
class UrdfSpawnNotice {
 public:
  using Done = std::function<void(std::expected<void, std::string>)>;
  explicit UrdfSpawnNotice(Done done) : state_(std::make_shared<State>(std::move(done))) {}
  void tell(std::expected<void, std::string> outcome) const;

 private:
  struct State {
    Done done;
    ~State();
  };
  std::shared_ptr<State> state_;
};

// The number of joint velocities the controller expects.
struct ExpectedJointCount {
  std::size_t count = 0;
  friend bool operator==(const ExpectedJointCount&, const ExpectedJointCount&) = default;
};
std::string debug_string(const ExpectedJointCount& e);

// Replaces the joint velocities when the list has the controller's length.
std::expected<void, ExpectedJointCount> set_velocities(UrdfRobotController& controller,
                                                       std::vector<float> values);

// Whether a robot's description is still being read or its body built: physics steps wait.
bool urdf_setup_pending(const framework::World& world);

void load_urdf(framework::Sys& s);
void spawn_robot(framework::Sys& s);
void update_velocities(framework::Sys& s);
// A description that could not be loaded: the robot's entity goes away.
void handle_load_failures(framework::Sys& s);

framework::Plugin urdf_robot_plugin();

}  // namespace drone::urdf
