#include "vehicles/drone/crazyflie.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "platform/states/states.hpp"
#include "platform/time/time.hpp"
#include "vehicles/drone/acceleration.hpp"
#include "vehicles/drone/vehicle_body.hpp"
#include "vehicles/drone/vehicle_setup.hpp"

namespace drone::crazyflie {

using framework::Entity;
using framework::Quat;
using framework::Transform;
using framework::Vec3;
using framework::World;

namespace {

double lim(double e, double k) { return std::clamp(e, -k, k); }

// (e - previous) / dt, then previous := e; none on the first step of a mode.
double derivative(double e, double& previous, double dt, bool entering) {
  const double d = entering ? 0.0 : (e - previous) / dt;
  previous = e;
  return d;
}

Quat conjugate(Quat q) { return {-q.x, -q.y, -q.z, q.w}; }

// The four requests from thrust, roll, pitch and yaw commands. Rotor 0 is front left, 1
// front right, 2 rear left, 3 rear right.
std::array<double, 4> mix(double t, double r, double p, double y) {
  return {t - r + p - y, t + r + p + y, t - r - p + y, t + r - p - y};
}

}  // namespace

KeyboardFlags crazyflie_keyboard_flags(const vastrel_sim::key_bindings::KeyBindings& b,
                                       const framework::Input& input) {
  using vastrel_sim::key_bindings::held;
  KeyboardFlags f;
  f.forward = held(input, b.drone_control_forward, b.drone_control_forward_alt);
  f.backward = held(input, b.drone_control_backward, b.drone_control_backward_alt);
  f.left = held(input, b.drone_control_left, b.drone_control_left_alt);
  f.right = held(input, b.drone_control_right, b.drone_control_right_alt);
  f.up = held(input, b.drone_control_up, -1);
  f.down = held(input, b.drone_control_down, -1);
  f.yaw_left = held(input, b.drone_control_yaw_left, -1);
  f.yaw_right = held(input, b.drone_control_yaw_right, -1);
  return f;
}

std::array<double, 4> crazyflie_attitude_control(CrazyflieController& c, double dt) {
  auto& m = c.memory;
  const auto& g = c.gains;
  const auto& s = c.measured;
  auto& sp = c.setpoint;
  const bool in = m.entering;
  const double e_r = sp.roll - s.roll, e_p = sp.pitch - s.pitch;
  const double u_r = g.attitude_p * lim(e_r, 1) + g.attitude_d * derivative(e_r, m.roll, dt, in);
  const double u_p =
      -(g.attitude_p * lim(e_p, 1) + g.attitude_d * derivative(e_p, m.pitch, dt, in));
  const double u_y = g.yaw_rate_p * lim(sp.yaw_rate - s.yaw_rate, 1);
  const double e_h = sp.altitude - s.altitude;
  m.altitude_integral += e_h * dt;
  const double u_t = 41.0 + g.altitude_p * lim(e_h, 1) +
                     g.altitude_d * derivative(e_h, m.altitude, dt, in) +
                     g.altitude_i * lim(m.altitude_integral, 2);
  return mix(u_t, u_r, u_p, u_y);
}

std::array<double, 4> crazyflie_velocity_control(CrazyflieController& c, double dt) {
  auto& m = c.memory;
  const auto& g = c.gains;
  const double e_f = c.setpoint.forward - c.measured.forward;
  const double e_l = c.setpoint.lateral - c.measured.lateral;
  c.setpoint.pitch =
      g.velocity_p * lim(e_f, 1) + g.velocity_d * derivative(e_f, m.forward, dt, m.entering);
  c.setpoint.roll =
      g.velocity_p * lim(e_l, 1) + g.velocity_d * derivative(e_l, m.lateral, dt, m.entering);
  return crazyflie_attitude_control(c, dt);
}

std::array<double, 4> crazyflie_position_control(CrazyflieController& c, double dt) {
  auto& m = c.memory;
  const auto& g = c.gains;
  const double e_x = lim(c.setpoint.east - c.measured.east, 1);
  const double e_y = lim(c.setpoint.north - c.measured.north, 1);
  m.east_integral += e_x * dt;
  m.north_integral += e_y * dt;
  const double u_x = g.position_p * e_x + g.position_d * derivative(e_x, m.east, dt, m.entering) +
                     g.position_i * lim(m.east_integral, 2);
  const double u_y = g.position_p * e_y + g.position_d * derivative(e_y, m.north, dt, m.entering) +
                     g.position_i * lim(m.north_integral, 2);
  // Into the heading frame: the inverse of the heading's rotation, as the measured velocities
  // are turned (turning the other way would push sideways or backwards once the drone has
  // turned away from east).
  const double a = c.measured.yaw;
  double v_x = std::cos(a) * u_x + std::sin(a) * u_y;
  double v_y = -std::sin(a) * u_x + std::cos(a) * u_y;
  const double len = std::hypot(v_x, v_y);
  if (len > 2) {
    v_x *= 2 / len;
    v_y *= 2 / len;
  }
  c.setpoint.forward = v_x;
  c.setpoint.lateral = v_y;
  double e_a = c.setpoint.yaw - c.measured.yaw;
  if (e_a > std::numbers::pi)
    e_a -= 2 * std::numbers::pi;
  else if (e_a < -std::numbers::pi)
    e_a += 2 * std::numbers::pi;
  c.setpoint.yaw_rate = g.yaw_p * lim(e_a, 1) + g.yaw_d * derivative(e_a, m.yaw, dt, m.entering);
  return crazyflie_velocity_control(c, dt);
}

std::array<double, 4> crazyflie_controller_step(CrazyflieController& c, const Transform& body,
                                                Vec3 v, Vec3 w, const KeyboardFlags& k, double dt) {
  // Euler angles of q = R_Y(alpha) R_X(beta) R_Z(gamma).
  const Quat q = body.rotation;
  const double x = q.x, y = q.y, z = q.z, qw = q.w;
  const double r02 = 2 * (x * z + qw * y), r22 = 1 - 2 * (x * x + y * y);
  const double r12 = 2 * (y * z - qw * x), r10 = 2 * (x * y + qw * z),
               r11 = 1 - 2 * (x * x + z * z);
  const double alpha = std::atan2(r02, r22);
  const double beta = std::asin(std::clamp(-r12, -1.0, 1.0));
  const double gamma = std::atan2(r10, r11);
  auto& s = c.measured;
  s.roll = gamma;
  s.pitch = -beta;
  s.yaw = alpha;
  s.altitude = body.translation.y;
  s.east = -body.translation.z;
  s.north = -body.translation.x;
  s.yaw_rate = conjugate(q).rotate(w).y;
  const double v_e = -v.z, v_n = -v.x;
  s.forward = std::cos(alpha) * v_e + std::sin(alpha) * v_n;
  s.lateral = std::cos(alpha) * v_n - std::sin(alpha) * v_e;

  auto& sp = c.setpoint;
  auto& m = c.memory;
  const auto entered = [&m](ControllerMode mode) {
    m.entering = m.last_mode != mode;
    m.last_mode = mode;
  };
  const bool any = k.forward || k.backward || k.left || k.right || k.up || k.down || k.yaw_left;
  if (any || k.yaw_right) {
    if (c.mode == ControllerMode::Disabled) return {0, 0, 0, 0};
    c.mode = ControllerMode::Keyboard;
    sp.roll = 0;
    sp.pitch = 0;
    sp.yaw_rate = k.yaw_right ? -2.0 / 3.0 : k.yaw_left ? 2.0 / 3.0 : 0;
    sp.forward = k.backward ? -2.0 : k.forward ? 2.0 : 0;
    sp.lateral = k.right ? -2.0 : k.left ? 2.0 : 0;
    sp.altitude += (k.up ? 1.5 * dt : 0) - (k.down ? 1.5 * dt : 0);
    sp.yaw = sp.east = sp.north = 0;
    entered(c.mode);
    return crazyflie_velocity_control(c, dt);
  }
  entered(c.mode);
  switch (c.mode) {
    case ControllerMode::Position:
      return crazyflie_position_control(c, dt);
    case ControllerMode::Velocity:
      return crazyflie_velocity_control(c, dt);
    case ControllerMode::Attitude:
      return crazyflie_attitude_control(c, dt);
    case ControllerMode::Motors:
      return {c.actuators[0], c.actuators[1], c.actuators[2], c.actuators[3]};
    case ControllerMode::Keyboard:
      sp.roll = sp.pitch = sp.yaw_rate = sp.forward = sp.lateral = 0;
      sp.yaw = sp.east = sp.north = 0;
      return crazyflie_velocity_control(c, dt);
    case ControllerMode::Disabled:
      break;
  }
  return {0, 0, 0, 0};
}

namespace {

// State bytes per row, by mode: Position, Velocity, Attitude, Motors, Keyboard, Disabled.
struct TelemetryRow {
  std::string_view name;
  double ControllerState::*field;
  std::array<std::uint8_t, 6> state;
};
constexpr TelemetryRow kTelemetryRows[] = {
    {"altitude", &ControllerState::altitude, {1, 1, 1, 0, 1, 0}},
    {"pos_x", &ControllerState::east, {1, 0, 0, 0, 0, 0}},
    {"pos_y", &ControllerState::north, {1, 0, 0, 0, 0, 0}},
    {"vel_x", &ControllerState::forward, {2, 1, 0, 0, 1, 0}},
    {"vel_y", &ControllerState::lateral, {2, 1, 0, 0, 1, 0}},
    {"yaw", &ControllerState::yaw, {1, 0, 0, 0, 0, 0}},
    {"yaw_rate", &ControllerState::yaw_rate, {2, 1, 1, 0, 1, 0}},
    {"pitch", &ControllerState::pitch, {2, 2, 1, 0, 2, 0}},
    {"roll", &ControllerState::roll, {2, 2, 1, 0, 2, 0}},
};

// Row by row with each row's field known at compile time: a few loads and stores a row.
template <std::size_t... I>
void write_telemetry_rows(const CrazyflieController& c, std::size_t mode, ControlValue* out,
                          std::index_sequence<I...>) {
  ((out[I] = {kTelemetryRows[I].name, static_cast<float>(c.setpoint.*kTelemetryRows[I].field),
              static_cast<float>(c.measured.*kTelemetryRows[I].field),
              kTelemetryRows[I].state[mode]}),
   ...);
}

}  // namespace

void crazyflie_controller_telemetry(const CrazyflieController& c, DroneControlValues& out) {
  static constexpr DroneControlMode kCode[] = {
      DroneControlMode::Position, DroneControlMode::Velocity, DroneControlMode::Attitude,
      DroneControlMode::Motors,   DroneControlMode::Keyboard, DroneControlMode::Disabled};
  const auto mode = static_cast<std::size_t>(c.mode);
  out.mode = kCode[mode];
  // Rewritten in place every step: the rows are always the same nine.
  constexpr std::size_t kRows = std::size(kTelemetryRows);
  out.values.resize(kRows);
  write_telemetry_rows(c, mode, out.values.data(), std::make_index_sequence<kRows>{});
}

// Both updates walk their components by entity index, as a query would, with each store found
// once for the walk and only the component's holders visited: per rotor and per drone they are
// a few loads rather than a query's generic matching. Written components are marked changed at
// the current tick, as a query's write access marks them.
void update_propellers(World& world, double dt) {
  const framework::Tick tick = world.change_tick();
  auto* transforms = world.find_store<Transform>();
  auto* forces = world.find_store<ExternalForce>();
  auto* controllers = world.find_store<CrazyflieController>();
  // Every quadrotor's force is summed afresh from its rotors.
  // The walks below add and remove no components, so each store's arrays are read once.
  const auto force_at = framework::StoreAccess<ExternalForce>(forces);
  // A live quadrotor's force, cleared and marked written; none for another entity.
  const auto cleared_force = [&](std::uint32_t i) -> ExternalForce* {
    if (!world.entity_at(i)) return nullptr;
    ExternalForce* f = force_at.get_mut(i, tick);
    if (f) *f = ExternalForce{};
    return f;
  };
  if (!forces || !controllers) return;
  auto* sims = world.find_store<RotorSimData>();
  auto* dyns = world.find_store<RotorDynData>();
  if (!transforms || !sims || !dyns) {
    controllers->each_index([&](std::uint32_t i) { (void)cleared_force(i); });
    return;
  }
  const auto sim_at = sims->access();
  const auto dyn_at = dyns->access();
  const auto transform_at = transforms->access();
  // One rotor's speed slewed and its mesh turned; its state, or none for a rotor that does not
  // spin (dead, or without its state or mesh). Each rotor on its own, so order does not matter.
  // Inlined into the sweep: it runs for every rotor of every drone.
  const auto spin = [&] [[gnu::always_inline]] (std::uint32_t i,
                                                const RotorSimData& sim) -> const RotorDynData* {
    // Both written entries must be there before either is marked.
    Transform* mesh_p = transform_at.get(i);
    if (!mesh_p || !world.entity_at(i)) return nullptr;
    RotorDynData* dyn_p = dyn_at.get_mut(i, tick);
    if (!dyn_p) return nullptr;
    transform_at.mark_changed(i, tick);
    RotorDynData& dyn = *dyn_p;
    Transform& mesh = *mesh_p;
    const double step = sim.max_torque * dt;
    if (dyn.target_velocity < dyn.current_velocity)
      dyn.current_velocity = std::max(dyn.current_velocity - step, dyn.target_velocity);
    else if (dyn.target_velocity > dyn.current_velocity)
      dyn.current_velocity = std::min(dyn.current_velocity + step, dyn.target_velocity);
    else if (dyn.current_velocity == 0)
      return dyn_p;  // at rest: the mesh keeps its pose and the rotor pushes nothing
    dyn.current_position += sim.direction * dyn.current_velocity * dt;
    const float theta = static_cast<float>(dyn.current_position);
    const Vec3 s = sim.shaft_axis * std::sin(theta / 2);
    mesh.rotation = sim.initial_rotation * Quat{s.x, s.y, s.z, std::cos(theta / 2)};
    mesh.translation = sim.center_of_thrust;
    mesh.scale = {1, 1, 1};
    return dyn_p;
  };
  // One sweep over the drones: each drone's rotors are spun and pushed as its list names them,
  // so a drone's rotor data is read once a step, next to its controller. A rotor spins in the
  // walk of the drone it names (its first entry there); thrust and torque are summed in the
  // body's frame in rotor number order (the order of its definition), never in entity order:
  // float sums round by their order, and a restarted world hands out other entity indices.
  // Then they are turned into the world once.
  const auto controller_at = controllers->access();
  std::size_t spun = 0;
  controllers->each_index([&](std::uint32_t d) {
    ExternalForce* out = cleared_force(d);
    const auto drone = world.entity_at(d);
    if (!drone) return;
    const CrazyflieController& c = *controller_at.get(d);
    const Transform* body = transform_at.get(d);
    Vec3 body_force{}, body_torque{};
    const RotorList& rotors = c.rotors;
    for (auto r = rotors.begin(); r != rotors.end(); ++r) {
      if (!world.alive(*r)) continue;
      const RotorSimData* sim = sim_at.get(r->index);
      if (!sim || !(sim->drone_entity == *drone)) continue;
      const RotorDynData* dyn = nullptr;
      if (std::find(rotors.begin(), r, *r) == r) {
        ++spun;
        dyn = spin(r->index, *sim);
      } else if (transform_at.get(r->index)) {
        dyn = dyn_at.get(r->index);  // listed again: spun once, pushes again
      }
      if (!dyn || !out || !body) continue;
      const double w = dyn->current_velocity;
      if (w == 0) continue;
      const auto thrust = static_cast<float>(sim->thrust_constant * w * w);
      const auto drag = static_cast<float>(
          std::clamp(sim->torque_constant * w * w, -sim->max_torque, sim->max_torque));
      const Vec3 push = sim->shaft_axis * thrust;
      body_force = body_force + push;
      const Vec3 arm{sim->center_of_thrust.x, sim->center_of_thrust.y - 0.014f,
                     sim->center_of_thrust.z};
      body_torque = body_torque + arm.cross(push) -
                    sim->shaft_axis * (static_cast<float>(sim->direction) * drag);
    }
    if (!out || !body) return;
    const Quat q = body->rotation;
    out->force = out->force + q.rotate(body_force);
    out->torque = out->torque + q.rotate(body_torque);
  });
  if (spun == sims->size()) return;
  // Rotors no drone's walk reached (not listed by the drone they name, or naming no drone)
  // still spin; they push nothing.
  sims->each_index([&](std::uint32_t i) {
    const RotorSimData& sim = *sim_at.get(i);
    const auto rotor = world.entity_at(i);
    if (!rotor) return;
    if (world.alive(sim.drone_entity)) {
      const CrazyflieController* owner = controller_at.get(sim.drone_entity.index);
      if (owner && owner->rotors.contains(*rotor)) return;
    }
    (void)spin(i, sim);
  });
}

void update_controller(World& world, double dt) {
  const auto* bindings = world.get_resource<vastrel_sim::key_bindings::KeyBindings>();
  const auto* input = world.get_resource<framework::Input>();
  // The rotor stores, found once for all drones rather than twice per rotor.
  const auto sims = framework::StoreAccess<RotorSimData>(world.find_store<RotorSimData>());
  auto* dyn_store = world.find_store<RotorDynData>();
  const auto dyns = framework::StoreAccess<RotorDynData>(dyn_store);
  const framework::Tick tick = world.change_tick();
  auto* controllers = world.find_store<CrazyflieController>();
  auto* reports = world.find_store<DroneControlValues>();
  auto* transforms = world.find_store<Transform>();
  auto* accelerations = world.find_store<drone::acceleration::Acceleration>();
  const auto* actives = world.find_store<camera::ActiveVehicle>();
  if (!controllers || !reports || !transforms || !accelerations) return;
  // The walk adds and removes no components, so each store's arrays are read once.
  const auto controller_at = controllers->access();
  const auto report_at = reports->access();
  const auto transform_at = transforms->access();
  const auto acceleration_at = accelerations->access();
  controllers->each_index([&](std::uint32_t i) {
    // Each of a drone's entries is found once: the read ones first, so that the written ones
    // are marked only for a drone that has them all.
    const Transform* tp = transform_at.get(i);
    const auto* accp = acceleration_at.get(i);
    if (!tp || !accp || !world.entity_at(i)) return;
    DroneControlValues* outp = report_at.get_mut(i, tick);
    if (!outp) return;
    CrazyflieController& c = *controller_at.get_mut(i, tick);
    const auto& acc = *accp;
    const bool active = actives && actives->contains(i);
    const KeyboardFlags keys = active && bindings && input
                                   ? crazyflie_keyboard_flags(*bindings, *input)
                                   : KeyboardFlags{};
    const auto req = crazyflie_controller_step(c, *tp, acc.velocity.value_or(Vec3{}),
                                               acc.angular_velocity.value_or(Vec3{}), keys, dt);
    crazyflie_controller_telemetry(c, *outp);
    // The rotor list is read once: nothing in the walk below changes it.
    const std::size_t rotor_count = dyn_store ? std::min<std::size_t>(4, c.rotors.size()) : 0;
    const Entity* rotors = c.rotors.data();
    for (std::size_t k = 0; k < rotor_count; ++k) {
      const Entity r = rotors[k];
      if (!world.alive(r)) continue;
      const auto* sim = sims.get(r.index);
      auto* dyn = dyns.get_mut(r.index, tick);
      if (!sim || !dyn) continue;
      dyn->target_velocity = std::clamp(req[k], 0.0, sim->max_velocity);
    }
  });
}

framework::Plugin crazyflie_drone_plugin() {
  return {
      "CrazyflieDronePlugin", [](framework::App& app) {
        auto& types = app.world().init_resource<framework::TypeRegistry>();
        types.add({"vastrel_sim::drone::crazyflie::RotorSimData",
                   "RotorSimData",
                   framework::TypeInfo::Kind::Struct,
                   {"shaft_axis", "center_of_thrust", "thrust_constant", "torque_constant",
                    "max_velocity", "max_torque", "direction", "drone_entity", "initial_rotation"},
                   "A rotor's fixed parameters.",
                   false});
        types.add({"vastrel_sim::drone::crazyflie::RotorDynData",
                   "RotorDynData",
                   framework::TypeInfo::Kind::Struct,
                   {"target_velocity", "current_velocity", "current_position"},
                   "A rotor's speed and spin angle.",
                   false});
        const auto dt = [](framework::Sys& s) {
          const auto* t = s.world().get_resource<vastrel_sim::time::PhysicsTime>();
          return t ? t->delta_secs_f64() : 0.0;
        };
        app.add_systems(
            framework::kUpdate,
            framework::system("drone::crazyflie::initialize_scene", [](framework::Sys& s) {
              initialize_scene<CrazyflieDroneLoading>(s.world(), "uav");
            }).as_exclusive());
        app.add_systems(
            framework::kUpdate,
            framework::system("drone::crazyflie::initialize_physics", [](framework::Sys& s) {
              initialize_physics<CrazyflieDroneLoading>(s.world(), "uav");
            }).as_exclusive());
        app.add_chain(
            vastrel_sim::time::kPhysicsSchedule,
            {framework::system("drone::crazyflie::update_propellers",
                               [dt](framework::Sys& s) {
                                 if (const double d = dt(s); d > 0) update_propellers(s.world(), d);
                               })
                 .in_set(framework::set_label(vastrel_sim::SimulationSet::AfterPhysics)),
             framework::system("drone::crazyflie::update_controller", [dt](framework::Sys& s) {
               if (const double d = dt(s); d > 0) update_controller(s.world(), d);
             }).in_set(framework::set_label(vastrel_sim::SimulationSet::AfterPhysics))});
      }};
}

}  // namespace drone::crazyflie
