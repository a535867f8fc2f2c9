// The plane y = 0 of the grid's frame: the lit ground, when the grid has one, out to the horizon,
// and grid lines on it, filtered by their footprint in the pixel:
// a line is about one pixel wide and anti-aliased, and a family of lines fades out where its
// lines come closer than a few pixels, before they would merge into a dark tint (moire, and a
// dark band at the horizon). The axes are single lines and only fade with distance.
in vec3 v_origin;
in vec3 v_direction;
uniform mat4 u_view_projection;
uniform mat4 u_world_from_grid;
uniform vec3 u_grid_camera_position;
uniform float u_fade_distance;
uniform float u_spacing;
uniform float u_major_every;
uniform vec4 u_x_axis_color;
uniform vec4 u_z_axis_color;
uniform vec4 u_minor_color;
uniform vec4 u_major_color;
#ifdef GROUND
uniform vec4 u_ground_color;  // linear
#endif
uniform mat4 u_light_view_projection;
out vec4 out_color;

// Coverage of the lines at whole values of `coord` (one family per component), times the
// family's fade by density. `fw` is the change of `coord` across a pixel.
float lines(vec2 coord, vec2 fw) {
  vec2 pixels = abs(fract(coord - 0.5) - 0.5) / fw;  // distance to the nearest line, in pixels
  vec2 cover = 1.0 - clamp(pixels - 0.5, 0.0, 1.0);
  // Lines 12 pixels apart are drawn in full, 4 pixels apart not at all.
  vec2 keep = 1.0 - smoothstep(1.0 / 12.0, 1.0 / 4.0, fw);
  return max(cover.x * keep.x, cover.y * keep.y);
}

void main() {
  // Derivatives come before any discard. Rays that run away from the plane take its mirror
  // image, so that the values next to the horizon stay smooth; those pixels are dropped below.
  float t = abs(v_origin.y / v_direction.y);
  vec3 p = v_origin + v_direction * t;
  vec4 clip = u_view_projection * (u_world_from_grid * vec4(p, 1.0));
  float depth = clip.z / clip.w * 0.5 + 0.5;
  float depth_step = fwidth(depth);
  vec2 q = p.xz;
  vec2 fw = max(fwidth(q), vec2(1e-7));
  if (v_direction.y * v_origin.y >= 0.0 || clip.w <= 0.0) discard;
  // The ground (GROUND) is opaque and exact: its depth is the plane's from the rasteriser,
  // clamped, so that past the far plane it lies behind everything and reaches the horizon.
  // Writing the depth here would cost the early depth test.
#ifndef GROUND
  // Beyond the far plane a ground mesh would not be drawn either.
  if (depth > 1.0) discard;
  // A ground mesh under the grid is rasterised from its own triangles: its depth differs
  // from the exact plane's by less than the plane's change across a pixel. Objects on the
  // ground stay in front of the grid.
  gl_FragDepth = max(depth - depth_step - 4.0 / 16777216.0, 0.0);
#endif

  vec2 minor_fw = fw / u_spacing;
  vec2 major_fw = minor_fw / u_major_every;
  vec4 color = u_minor_color * lines(q / u_spacing, minor_fw);
  vec4 major = u_major_color * lines(q / (u_spacing * u_major_every), major_fw);
  if (major.a > color.a) color = major;
  // The x axis is the line z = 0, the z axis the line x = 0: a pixel and a half wide, gone
  // where a pixel spans several major cells.
  vec2 axis_keep = 1.0 - smoothstep(0.5, 2.0, major_fw);
  float on_x_axis = (1.0 - clamp(abs(q.y) / fw.y - 0.75, 0.0, 1.0)) * axis_keep.y;
  float on_z_axis = (1.0 - clamp(abs(q.x) / fw.x - 0.75, 0.0, 1.0)) * axis_keep.x;
  if (on_x_axis > 0.0) color = vec4(u_x_axis_color.rgb, u_x_axis_color.a * on_x_axis);
  if (on_z_axis > 0.0) color = vec4(u_z_axis_color.rgb, u_z_axis_color.a * on_z_axis);
  float distance = length(p - u_grid_camera_position);
  color.a *= clamp(1.0 - distance / u_fade_distance, 0.0, 1.0);
#ifdef GROUND
  vec4 world = u_world_from_grid * vec4(p, 1.0);
  vec3 n = normalize(mat3(u_world_from_grid) * vec3(0.0, sign(v_origin.y), 0.0));
  vec3 ground = lit_color_at(u_ground_color.rgb, n, 0.0, 1.0, world.xyz,
                             u_light_view_projection * world);
  out_color = vec4(linear_to_srgb(mix(ground, color.rgb, color.a)), 1.0);
#else
  if (color.a <= 0.001) discard;
  out_color = vec4(linear_to_srgb(color.rgb), color.a);
#endif
}
