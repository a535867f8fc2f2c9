// The sky behind the scene: each view ray's elevation and azimuth from the sun looked up in the
// table that sky_lut_fragment.glsl fills with the finished sRGB colour.
in vec3 v_ray;
uniform sampler2D u_sky_table;
uniform vec3 u_up;
uniform vec3 u_toward;
uniform vec3 u_side;
out vec4 out_color;

const float kPi = 3.14159265;

void main() {
  vec3 dir = normalize(v_ray);
  float elevation = asin(clamp(dot(dir, u_up), -1.0, 1.0));
  float azimuth = atan(abs(dot(dir, u_side)), dot(dir, u_toward));
  float e = sqrt(abs(elevation) / (0.5 * kPi));
  vec2 at = vec2(azimuth / kPi, 0.5 + 0.5 * sign(elevation) * e);
  out_color = vec4(texture(u_sky_table, at).rgb, 1.0);
}
