#version 330 core
// The standard mesh vertex stage shared by every material.
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in vec4 a_color;
// Per instance: where the mesh is and how its normals turn.
layout(location = 4) in mat4 i_model;
layout(location = 8) in mat3 i_normal_matrix;

uniform mat4 u_view_projection;
uniform mat4 u_light_view_projection;

out vec3 v_world_position;
out vec3 v_normal;
out vec2 v_uv;
out vec4 v_color;
out vec4 v_light_space;

void main() {
  vec4 world = i_model * vec4(a_position, 1.0);
  v_world_position = world.xyz;
  v_normal = i_normal_matrix * a_normal;
  v_uv = a_uv;
  v_color = a_color;
  v_light_space = u_light_view_projection * world;
  gl_Position = u_view_projection * world;
}
