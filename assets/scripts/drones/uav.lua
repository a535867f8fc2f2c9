-- A 27 g quadrotor. Vectors are forward, left, up in metres.
--
-- The controller mixes its four outputs as rotor 0 front left, 1 front right, 2 rear left,
-- 3 rear right, and turns left (positive yaw) by speeding up rotors 1 and 2: those two spin
-- clockwise, the other diagonal counter-clockwise. Its hover feed-forward is 41 rad/s per
-- rotor, so 4 * thrust_constant * 41^2 equals the weight (0.027 kg * 9.81 m/s^2).
local MASS = 0.027
local HOVER_SPEED = 41.0
local THRUST = MASS * 9.81 / (4 * HOVER_SPEED * HOVER_SPEED)

local rotors = {
  { node = "rotor_fl", forward = 0.03, left = 0.03, spin = "ccw" },
  { node = "rotor_fr", forward = 0.03, left = -0.03, spin = "cw" },
  { node = "rotor_rl", forward = -0.03, left = 0.03, spin = "cw" },
  { node = "rotor_rr", forward = -0.03, left = -0.03, spin = "ccw" },
}

return {
  model = "models/uav.gltf",
  limits = { max_force = 2.0, max_linvel = 20.0, max_angvel = 50.0 },
  on_load = function(builder, nodes)
    builder:add_collider({
      shape = { type = "cuboid", hx = 0.04, hy = 0.04, hz = 0.01 },
      mass = MASS,
    })
    for _, r in ipairs(rotors) do
      builder:add_propeller(nodes[r.node], {
        chassis_connection_cs = { x = r.forward, y = r.left, z = 0.01 },
        direction_cs = r.spin,
        axle_cs = { x = 0, y = 0, z = 1 },
        thrust_constant = THRUST,
        torque_constant = 1e-6,
        max_velocity = 100.0,
        max_torque = 300.0,
      })
    end
  end,
}
