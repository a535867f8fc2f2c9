// Anti-aliased grid lines from screen-space derivatives; fades out towards the fade distance.
in vec3 v_grid_position;
uniform mat4 u_grid_from_world;
uniform vec3 u_camera_position;
uniform float u_fade_distance;
uniform float u_spacing;
uniform float u_major_every;
uniform vec4 u_x_axis_color;
uniform vec4 u_z_axis_color;
uniform vec4 u_minor_color;
uniform vec4 u_major_color;
out vec4 out_color;

float line_coverage(vec2 coord) {
  vec2 d = fwidth(coord);
  vec2 g = abs(fract(coord - 0.5) - 0.5) / max(d, vec2(1e-6));
  // Full within half a pixel of the line, fading out over the next pixel.
  return 1.0 - clamp(min(g.x, g.y) - 0.5, 0.0, 1.0);
}

void main() {
  vec2 p = v_grid_position.xz;
  vec4 color = u_minor_color * line_coverage(p / u_spacing);
  vec4 major = u_major_color * line_coverage(p / (u_spacing * u_major_every));
  if (major.a > color.a) color = major;
  vec2 d = fwidth(p);
  // The x axis is the line z = 0; the z axis is the line x = 0.
  float on_x_axis = 1.0 - min(abs(p.y) / max(d.y * 1.5, 1e-6), 1.0);
  float on_z_axis = 1.0 - min(abs(p.x) / max(d.x * 1.5, 1e-6), 1.0);
  if (on_x_axis > 0.0) color = vec4(u_x_axis_color.rgb, u_x_axis_color.a * on_x_axis);
  if (on_z_axis > 0.0) color = vec4(u_z_axis_color.rgb, u_z_axis_color.a * on_z_axis);
  vec3 cam = (u_grid_from_world * vec4(u_camera_position, 1.0)).xyz;
  float distance = length(v_grid_position - cam);
  color.a *= clamp(1.0 - distance / u_fade_distance, 0.0, 1.0);
  if (color.a <= 0.001) discard;
  out_color = vec4(linear_to_srgb(color.rgb), color.a);
}
