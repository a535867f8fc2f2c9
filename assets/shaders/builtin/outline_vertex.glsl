#version 330 core
// Mesh outlines: the back faces pushed out along their screen-space normals by a width in pixels,
// so only a rim around the mesh drawn before shows.
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 4) in mat4 i_model;
layout(location = 8) in mat3 i_normal_matrix;
uniform mat4 u_view_projection;
uniform vec2 u_viewport;  // pixels
uniform float u_width;    // pixels
void main() {
  vec4 clip = u_view_projection * (i_model * vec4(a_position, 1.0));
  vec4 normal = u_view_projection * vec4(i_normal_matrix * a_normal, 0.0);
  float len = length(normal.xy);
  if (len > 1e-6) clip.xy += normal.xy / len * u_width * 2.0 / u_viewport * clip.w;
  gl_Position = clip;
}
