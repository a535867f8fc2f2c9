#include "engine/vastrel/agent/nodes/controls.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include "engine/vastrel/agent/nodes/agent_vehicle.hpp"
#include "framework/fatal.hpp"
#include "framework/world.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/spy_drone.hpp"

namespace vastrel::agent::nodes {

namespace ve = vastrel_engine;
using drone::crazyflie::ControllerMode;
using drone::crazyflie::ControllerState;
using drone::crazyflie::CrazyflieController;
using drone::spy_drone::SpyDroneController;
using ve::EngineError;
using ve::EngineResult;
using ve::RunContextView;

namespace {

std::unexpected<EngineError> error(std::string text) {
  return std::unexpected(EngineError::from_message(std::move(text)));
}

struct Pin {
  std::string name, help;
};

// Reads the data inputs as floats (flow pins are not in the value slots) straight through the
// C interface, as the control nodes run on every tick; gives how many were read, which is the
// index of the first that is not a float when it is below N.
template <std::size_t N>
std::size_t read_floats(RunContextView& run, std::array<double, N>& out) {
  const VSR_RunContext& context = *run.raw();
  const VSR_DataRef* in = context.inputs;
  const std::size_t there = in ? std::min<std::size_t>(context.inputs_len, N) : 0;
  for (std::size_t i = 0; i < there; ++i) {
    // Anything but a float reads as 0: only a 0 needs the type asked.
    out[i] = VSR_DataRef_get_float(in[i]);
    if (out[i] == 0.0 && !VSR_DataRef_is_float(in[i])) return i;
  }
  return there;
}

std::unexpected<EngineError> not_a_float(const std::vector<Pin>& pins, std::size_t index) {
  return error(fmt::format("input `{}` is not a float", pins[index].name));
}

ve::Describe describe(std::string label, std::string help, std::vector<Pin> inputs,
                      bool fatal_on_missing) {
  return [=](ve::NodeTypeDescription& node) -> EngineResult<void> {
    node.set_label(label);
    node.set_description(help);
    const auto flow = node.type_id("flow");
    const auto real = node.type_id("float");
    if (!flow || !real) {
      const std::string what = !flow ? "`flow` type missing" : "`float` type missing";
      if (fatal_on_missing) ve::fatal(what);
      return error(what);
    }
    node.add_input(*flow, "flow", "");
    for (const Pin& p : inputs) node.add_input(*real, p.name, p.help);
    node.add_output(*flow, "flow", "");
    return {};
  };
}

using Write = void (*)(ControllerState&, const std::array<double, 4>&);

void write_attitude(ControllerState& s, const std::array<double, 4>& v) {
  s.altitude = v[0], s.yaw_rate = v[1], s.pitch = v[2], s.roll = v[3];
}
void write_position(ControllerState& s, const std::array<double, 4>& v) {
  s.altitude = v[0], s.yaw = v[1], s.east = v[2], s.north = v[3];
}
void write_velocity(ControllerState& s, const std::array<double, 4>& v) {
  s.altitude = v[0], s.yaw_rate = v[1], s.forward = v[2], s.lateral = v[3];
}

// The mode and the set-point writer are part of the runner's type, so that a run of an agent
// the host loop ticks reads nothing of the instance's own memory.
template <ControllerMode Mode, Write Set>
ve::Builder drone_control(std::vector<Pin> pins) {
  return [pins](ve::BuildContextView&) -> EngineResult<ve::Runner> {
    return ve::Runner([pins, cache = AgentVehicleCache{}](
                          RunContextView& run) mutable -> EngineResult<void> {
      std::optional<utils::world_ptr::WorldPtr> held;
      auto to = agent_vehicle(run, cache, held);
      if (!to) return std::unexpected(std::move(to.error()));
      std::array<double, 4> values;
      if (const auto read = read_floats(run, values); read < values.size())
        return not_a_float(pins, read);
      auto guard = to->world->write();
      framework::World& world = guard.world();
      // The agent is ticked only while its vehicle lives.
      if (!world.alive(to->vehicle)) framework::fatal("the agent's vehicle is gone");
      auto* controllers = world.find_store<CrazyflieController>();
      auto* c =
          controllers ? controllers->get_mut(to->vehicle.index, world.change_tick()) : nullptr;
      if (!c) return error("CrazyflieController not found");
      // A crashed drone stays disabled; its set-points are still taken.
      if (c->mode != ControllerMode::Disabled) c->mode = Mode;
      Set(c->setpoint, values);
      return {};
    });
  };
}

const std::string kAltitude = "Target altitude in meters, positive = higher.";
const std::string kYawRate =
    "Target yaw rate (angular velocity around the vertical axis) in rad/s, positive = "
    "counter-clockwise seen from above (turns left).";

}  // namespace

EngineResult<void> register_control_nodes(const ve::Registry& registry) {
  struct Control {
    std::string id, label, help;
    ve::Builder (*build)(std::vector<Pin>);
    std::vector<Pin> pins;
  };
  const std::vector<Control> controls{
      {"robotics/controls/attitude",
       "Attitude Controller",
       "Control the drone by setting its attitude, while maintaining fixed altitude.",
       drone_control<ControllerMode::Attitude, write_attitude>,
       {{"Altitude", kAltitude},
        {"YawRate", kYawRate},
        {"Pitch", "Target pitch in radians, positive = nose down (flies forward)."},
        {"Roll", "Target roll in radians, positive = right side up (banks and moves left)."}}},
      {"robotics/controls/position",
       "Position Controller",
       "Control the drone by setting its position, while maintaining fixed altitude.",
       drone_control<ControllerMode::Position, write_position>,
       {{"Altitude", kAltitude},
        {"Yaw",
         "Target heading in radians: 0 = east, positive = counter-clockwise seen from above "
         "(towards north)."},
        {"East", "Target position along X axis in meters, positive = east."},
        {"North", "Target position along Y axis in meters, positive = north."}}},
      {"robotics/controls/velocity",
       "Velocity Controller",
       "Control the drone by setting its horizontal velocity, while maintaining fixed altitude.",
       drone_control<ControllerMode::Velocity, write_velocity>,
       {{"Altitude", kAltitude},
        {"YawRate", kYawRate},
        {"VLong", "Target velocity along X axis in m/s, positive = forward."},
        {"VLat", "Target velocity along Y axis in m/s, positive = left."}}},
  };
  for (const Control& c : controls)
    if (auto r = registry.register_node({c.id, describe(c.label, c.help, c.pins, true),
                                         c.build(c.pins)});
        !r)
      return r;
  return {};
}

EngineResult<void> register_tank_controller(const ve::Registry& registry) {
  const std::string track =
      "[-1..1]. -1 is full reverse, 1 is full forward, values in between set approproate duty "
      "cycle.";
  const std::vector<Pin> pins{
      {"left", "Signal for the left motor, " + track},
      {"right", "Signal for the right motor, " + track},
      {"stop",
       "Signal for stopping the motors, [0..1]. If 1 is provided, the motors will receive both "
       "forward and backward signals, stopping the motors."}};
  return registry.register_node(
      {"robotics/controllers/custom/scout",
       describe("Tank Controller", "Control a tank by setting velocity of each track.", pins,
                false),
       [pins](ve::BuildContextView&) -> EngineResult<ve::Runner> {
         return ve::Runner([pins, cache = AgentVehicleCache{}](
                               RunContextView& run) mutable -> EngineResult<void> {
           std::optional<utils::world_ptr::WorldPtr> held;
           auto to = agent_vehicle(run, cache, held);
           if (!to) return std::unexpected(std::move(to.error()));
           std::array<double, 3> values;
           if (const auto read = read_floats(run, values); read < values.size())
             return not_a_float(pins, read);
           auto guard = to->world->write();
           framework::World& world = guard.world();
           if (!world.alive(to->vehicle)) framework::fatal("the agent's vehicle is gone");
           auto* c = world.get_mut<SpyDroneController>(to->vehicle);
           if (!c) return error("SpyDroneController not found");
           // A halted vehicle is left as it is, values included.
           if (std::holds_alternative<drone::spy_drone::Halted>(c->mode)) return {};
           const auto& v = values;
           c->mode = drone::spy_drone::Tank{static_cast<float>(v[0]), static_cast<float>(v[1]),
                                            static_cast<float>(v[2])};
           return {};
         });
       }});
}

}  // namespace vastrel::agent::nodes
