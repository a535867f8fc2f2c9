-- A 0.4 kg four-wheeled ground vehicle steered by its sides (no steering angle). Vectors are
-- forward, left, up in metres. Wheels must come in the order front left, front right, rear
-- left, rear right: the controller drives wheels 0 and 2 as the left side, 1 and 3 as the right.
local wheels = {
  { node = "wheel_fl", forward = 0.18, left = 0.18 },
  { node = "wheel_fr", forward = 0.18, left = -0.18 },
  { node = "wheel_rl", forward = -0.18, left = 0.18 },
  { node = "wheel_rr", forward = -0.18, left = -0.18 },
}

return {
  model = "models/ugv.gltf",
  limits = { max_force = 200.0, max_linvel = 10.0, max_angvel = 20.0 },
  on_load = function(builder, nodes)
    builder:add_collider({
      shape = { type = "cuboid", hx = 0.25, hy = 0.15, hz = 0.05 },
      mass = 0.4,
    })
    for _, w in ipairs(wheels) do
      builder:add_wheel(nodes[w.node], {
        chassis_connection_cs = { x = w.forward, y = w.left, z = -0.03 },
        direction_cs = { x = 0, y = 0, z = -1 },
        axle_cs = { x = 0, y = -1, z = 0 },
        suspension_rest_length = 0.08,
        radius = 0.05,
        suspension_stiffness = 200.0,
        suspension_compression = 4.0,
        suspension_damping = 5.0,
        max_suspension_travel = 0.05,
        friction_slip = 0.8,
      })
    end
  end,
}
