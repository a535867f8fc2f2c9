#version 330 core
// The sky's part of the viewport (a convex polygon of up to five corners in normalised device
// coordinates) at the far plane; each fragment gets its world-space view ray.
uniform vec2 u_corners[5];
uniform mat4 u_world_from_clip;
out vec3 v_ray;
void main() {
  vec2 ndc = u_corners[gl_VertexID];
  vec4 near = u_world_from_clip * vec4(ndc, -1.0, 1.0);
  vec4 far = u_world_from_clip * vec4(ndc, 1.0, 1.0);
  v_ray = far.xyz / far.w - near.xyz / near.w;
  gl_Position = vec4(ndc, 1.0, 1.0);
}
