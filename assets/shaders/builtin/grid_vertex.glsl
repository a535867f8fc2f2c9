#version 330 core
// A square on the grid's y = 0 plane, centred under the camera, as wide as the fade distance.
layout(location = 0) in vec2 a_corner;
uniform mat4 u_view_projection;
uniform mat4 u_grid_from_world;
uniform mat4 u_world_from_grid;
uniform vec3 u_camera_position;
uniform float u_fade_distance;
uniform float u_spacing;
out vec3 v_grid_position;
void main() {
  vec3 cam = (u_grid_from_world * vec4(u_camera_position, 1.0)).xyz;
  vec2 centre = floor(cam.xz / u_spacing) * u_spacing;
  vec2 corner = a_corner * 2.0 - 1.0;
  vec3 p = vec3(centre.x + corner.x * u_fade_distance, 0.0, centre.y + corner.y * u_fade_distance);
  v_grid_position = p;
  gl_Position = u_view_projection * u_world_from_grid * vec4(p, 1.0);
}
