#include "vehicles/drone/builder.hpp"

#include <cmath>

#include "platform/physics/physics.hpp"
#include "vehicles/drone/crazyflie.hpp"
#include "vehicles/drone/spy_drone.hpp"

namespace drone {

using framework::Entity;
using framework::Quat;
using framework::World;

namespace {

using Check = std::expected<void, std::string>;

Check bad(std::string_view field, std::string_view rule) {
  return std::unexpected("invalid `" + std::string(field) + "`: " + std::string(rule));
}
Check positive(std::string_view field, float v) {
  return std::isfinite(v) && v > 0 ? Check{} : bad(field, "must be a positive finite number");
}
Check non_negative(std::string_view field, float v) {
  return std::isfinite(v) && v >= 0 ? Check{} : bad(field, "must be a finite number, not negative");
}
Check finite(std::string_view field, records::EnuVec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)
             ? Check{}
             : bad(field, "must have finite components");
}
Check non_zero(std::string_view field, records::EnuVec3 v) {
  if (auto c = finite(field, v); !c) return c;
  return v.x != 0 || v.y != 0 || v.z != 0 ? Check{} : bad(field, "must not be the zero vector");
}
Check finite(std::string_view field, records::EnuBivec3 v) {
  return std::isfinite(v.yz) && std::isfinite(v.zx) && std::isfinite(v.xy)
             ? Check{}
             : bad(field, "must have finite components");
}

// Runs the checks in order and stops at the first failure.
template <class... C>
Check all(C... checks) {
  Check out;
  ((out ? (out = checks()) : out), ...);
  return out;
}

std::expected<BodyShape, std::string> body_shape(const records::ShapeDefinition& def) {
  BodyShape s;
  Check c;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, records::ShapeBall>) {
          s.kind = BodyShape::Kind::Ball;
          s.radius = v.radius;
          c = positive("radius", v.radius);
        } else if constexpr (std::is_same_v<V, records::ShapeCapsule>) {
          s.kind = BodyShape::Kind::Capsule;
          s.radius = v.radius;
          s.half_height = v.half_height;
          // ENU x east is engine z, y north is engine x, z up is engine y.
          s.axis = v.direction == records::ShapeAxis::X ? 2 : v.direction == records::ShapeAxis::Y ? 0 : 1;
          c = all([&] { return positive("half_height", v.half_height); },
                  [&] { return positive("radius", v.radius); });
        } else {
          if constexpr (std::is_same_v<V, records::ShapeCuboid>) {
            s.kind = BodyShape::Kind::Cuboid;
            s.half_extents = {v.hy, v.hz, v.hx};
            c = all([&] { return positive("hx", v.hx); }, [&] { return positive("hy", v.hy); },
                    [&] { return positive("hz", v.hz); });
          } else {
            s.kind = std::is_same_v<V, records::ShapeCone> ? BodyShape::Kind::Cone
                                                       : BodyShape::Kind::Cylinder;
            s.radius = v.radius;
            s.half_height = v.half_height;
            c = all([&] { return positive("half_height", v.half_height); },
                    [&] { return positive("radius", v.radius); });
          }
          if (c && v.border_radius) {
            c = non_negative("border_radius", *v.border_radius);
            s.border_radius = *v.border_radius;
          }
        }
      },
      def.shape);
  if (!c) return std::unexpected(c.error());
  return s;
}

}  // namespace

Vec3 enu_to_engine(records::EnuVec3 v) { return {-v.y, v.z, -v.x}; }

Quat enu_rotation_to_engine(records::EnuBivec3 r) {
  const auto axis = [](float x, float y, float z, float a) {
    return Quat{x * std::sin(a / 2), y * std::sin(a / 2), z * std::sin(a / 2), std::cos(a / 2)};
  };
  const Quat q = axis(0, 0, 1, r.xy) * axis(0, 1, 0, r.zx) * axis(1, 0, 0, r.yz);
  // The vector part maps like a vector; the scalar part stays.
  const Vec3 v = enu_to_engine({q.x, q.y, q.z});
  const float n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z + q.w * q.w);
  return {v.x / n, v.y / n, v.z / n, q.w / n};
}

std::expected<ColliderSpec, std::string> collider_spec(const records::ColliderDefinition& def) {
  auto shape = body_shape(def.shape);
  if (!shape) return std::unexpected(shape.error());
  ColliderSpec spec;
  spec.shape = *shape;
  Check c =
      all([&] { return def.position ? finite("position", *def.position) : Check{}; },
          [&] { return def.rotation ? finite("rotation", *def.rotation) : Check{}; },
          [&] { return def.friction ? non_negative("friction", *def.friction) : Check{}; },
          [&] { return def.restitution ? non_negative("restitution", *def.restitution) : Check{}; },
          [&] { return def.density ? positive("density", *def.density) : Check{}; },
          [&] { return def.mass ? positive("mass", *def.mass) : Check{}; });
  if (!c) return std::unexpected(c.error());
  if (def.position) spec.pose.translation = enu_to_engine(*def.position);
  if (def.rotation) spec.pose.rotation = enu_rotation_to_engine(*def.rotation);
  spec.friction = def.friction.value_or(0.5f);
  spec.restitution = def.restitution.value_or(0.0f);
  // `mass` wins over `density`, which replaces the default of 1.
  spec.mass = def.mass ? *def.mass : def.density.value_or(1.0f) * shape_volume(spec.shape);
  if (!(spec.mass > 0) || !std::isfinite(spec.mass))
    return std::unexpected(std::string("invalid `density`: gives no finite positive mass"));
  return spec;
}

std::expected<WheelSpec, std::string> wheel_spec(const records::WheelDefinition& d) {
  WheelSpec w;
  Check c = all([&] { return finite("chassis_connection_cs", d.chassis_connection_cs); },
                [&] { return non_zero("direction_cs", d.direction_cs); },
                [&] { return non_zero("axle_cs", d.axle_cs); },
                [&] { return positive("suspension_rest_length", d.suspension_rest_length); },
                [&] { return positive("radius", d.radius); });
  if (!c) return std::unexpected(c.error());
  const auto opt = [&](std::string_view name, const std::optional<float>& v, float& out,
                       bool strictly) -> Check {
    if (!v) return {};
    if (auto k = strictly ? positive(name, *v) : non_negative(name, *v); !k) return k;
    out = *v;
    return {};
  };
  c = all(
      [&] {
        return opt("suspension_stiffness", d.suspension_stiffness, w.suspension_stiffness, true);
      },
      [&] {
        return opt("suspension_compression", d.suspension_compression, w.suspension_compression,
                   false);
      },
      [&] { return opt("suspension_damping", d.suspension_damping, w.suspension_damping, false); },
      [&] {
        return opt("max_suspension_travel", d.max_suspension_travel, w.max_suspension_travel, true);
      },
      [&] {
        return opt("side_friction_stiffness", d.side_friction_stiffness, w.side_friction_stiffness,
                   false);
      },
      [&] { return opt("friction_slip", d.friction_slip, w.friction_slip, false); },
      [&] {
        return opt("max_suspension_force", d.max_suspension_force, w.max_suspension_force, true);
      });
  if (!c) return std::unexpected(c.error());
  w.connection = enu_to_engine(d.chassis_connection_cs);
  w.direction = enu_to_engine(d.direction_cs);
  w.axle = enu_to_engine(d.axle_cs);
  w.suspension_rest_length = d.suspension_rest_length;
  w.radius = d.radius;
  return w;
}

Check check_propeller(const records::PropellerDefinition& d) {
  return all([&] { return finite("chassis_connection_cs", d.chassis_connection_cs); },
             [&] { return non_zero("axle_cs", d.axle_cs); },
             [&] { return non_negative("thrust_constant", d.thrust_constant); },
             [&] { return non_negative("torque_constant", d.torque_constant); },
             [&] { return positive("max_velocity", d.max_velocity); },
             [&] { return positive("max_torque", d.max_torque); });
}

Check add_collider(World& world, Entity vehicle, const records::ColliderDefinition& def) {
  auto spec = collider_spec(def);
  if (!spec) return std::unexpected(spec.error());
  auto made = add_body_collider(world, vehicle, *spec);
  if (!made) return std::unexpected(made.error());
  return {};
}

Check add_propeller(World& world, Entity vehicle, Entity rotor,
                    const records::PropellerDefinition& def) {
  if (!world.alive(vehicle) || !world.alive(rotor))
    return std::unexpected(std::string("invalid entity"));
  if (auto c = check_propeller(def); !c) return c;
  using namespace crazyflie;
  if (!world.has<CrazyflieController>(vehicle)) {
    world.insert(vehicle, CrazyflieController{});
    world.insert(vehicle, ExternalForce{});
  }
  world.get_mut<CrazyflieController>(vehicle)->rotors.push_back(rotor);
  const auto* t = world.get<framework::Transform>(rotor);
  RotorSimData sim;
  sim.shaft_axis = enu_to_engine(def.axle_cs);
  sim.center_of_thrust = enu_to_engine(def.chassis_connection_cs);
  sim.thrust_constant = def.thrust_constant;
  sim.torque_constant = def.torque_constant;
  sim.max_velocity = def.max_velocity;
  sim.max_torque = def.max_torque;
  sim.direction = static_cast<std::int8_t>(records::spin_sign(def.direction_cs));
  sim.drone_entity = vehicle;
  sim.initial_rotation = t ? t->rotation : Quat{};
  world.insert(rotor, framework::Transform{sim.center_of_thrust, sim.initial_rotation, {1, 1, 1}});
  world.insert(rotor, sim);
  world.insert(rotor, RotorDynData{});
  return {};
}

Check add_wheel(World& world, Entity vehicle, Entity node, const records::WheelDefinition& def) {
  if (!world.alive(vehicle) || !world.alive(node))
    return std::unexpected(std::string("invalid entity"));
  auto spec = wheel_spec(def);
  if (!spec) return std::unexpected(spec.error());
  if (auto ok = add_body_wheel(world, vehicle, *spec); !ok) return ok;
  auto* ctl = world.get_mut<spy_drone::SpyDroneController>(vehicle);
  if (!ctl) ctl = world.insert(vehicle, spy_drone::SpyDroneController{});
  ctl->wheel_entities.push_back(node);
  return {};
}

}  // namespace drone
