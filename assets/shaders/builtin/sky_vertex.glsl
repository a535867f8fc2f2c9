#version 330 core
// The whole viewport at the far plane; each fragment gets its world-space view ray.
layout(location = 0) in vec2 a_corner;
uniform mat4 u_world_from_clip;
out vec3 v_ray;
void main() {
  vec2 ndc = a_corner * 2.0 - 1.0;
  vec4 near = u_world_from_clip * vec4(ndc, -1.0, 1.0);
  vec4 far = u_world_from_clip * vec4(ndc, 1.0, 1.0);
  v_ray = far.xyz / far.w - near.xyz / near.w;
  gl_Position = vec4(ndc, 1.0, 1.0);
}
