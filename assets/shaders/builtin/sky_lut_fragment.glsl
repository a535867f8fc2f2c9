// Nishita's single-scattering sky: along the view ray through the atmosphere, sunlight scattered
// towards the viewer by air (Rayleigh, wavelength dependent) and haze (Mie, forward peaked), each
// attenuated on its way in from the sun and out to the viewer by the optical depth of both.
//
// The sky seen from one point under one sun depends on a view direction's elevation and its
// azimuth from the sun only, and is the same either side of the sun: it is computed once into
// this table (tone mapped with 1 - exp(-c) and encoded as sRGB) whenever the sky model changes,
// and the sky pass only looks it up. Elevations are spaced by their square root, so rows crowd
// at the horizon where the colour changes fastest.
in vec2 v_uv;
uniform vec3 u_ray_origin;
uniform vec3 u_sun_position;
uniform float u_sun_intensity;
uniform float u_planet_radius;
uniform float u_atmosphere_radius;
uniform vec3 u_rayleigh;
uniform float u_rayleigh_height;
uniform float u_mie;
uniform float u_mie_height;
uniform float u_mie_g;
uniform vec3 u_up;       // away from the planet's centre at the viewer
uniform vec3 u_toward;   // horizontal, towards the sun's azimuth
uniform vec3 u_side;     // horizontal, across
out vec4 out_color;

const int kPrimarySteps = 16;
const int kLightSteps = 8;
const float kPi = 3.14159265;

// Distances along the ray to where it enters and leaves a sphere about the origin; x > y when
// it misses.
vec2 sphere(vec3 origin, vec3 dir, float radius) {
  float b = dot(dir, origin);
  float c = dot(origin, origin) - radius * radius;
  float d = b * b - c;
  if (d < 0.0) return vec2(1e9, -1e9);
  d = sqrt(d);
  return vec2(-b - d, -b + d);
}

vec3 atmosphere(vec3 dir, vec3 origin, vec3 sun) {
  vec2 hit = sphere(origin, dir, u_atmosphere_radius);
  if (hit.x > hit.y) return vec3(0.0);
  float start = max(hit.x, 0.0);
  float end = hit.y;
  // The ground ends the ray.
  vec2 ground = sphere(origin, dir, u_planet_radius);
  if (ground.x < ground.y && ground.x > 0.0) end = min(end, ground.x);
  float step_length = (end - start) / float(kPrimarySteps);

  float mu = dot(dir, sun);
  float rayleigh_phase = 3.0 / (16.0 * kPi) * (1.0 + mu * mu);
  float g2 = u_mie_g * u_mie_g;
  float mie_phase = 3.0 / (8.0 * kPi) * ((1.0 - g2) * (1.0 + mu * mu)) /
                    ((2.0 + g2) * pow(max(1.0 + g2 - 2.0 * mu * u_mie_g, 1e-6), 1.5));

  vec3 total_rayleigh = vec3(0.0);
  vec3 total_mie = vec3(0.0);
  float depth_rayleigh = 0.0;
  float depth_mie = 0.0;
  for (int i = 0; i < kPrimarySteps; ++i) {
    vec3 p = origin + dir * (start + (float(i) + 0.5) * step_length);
    float height = length(p) - u_planet_radius;
    float hr = exp(-height / u_rayleigh_height) * step_length;
    float hm = exp(-height / u_mie_height) * step_length;
    depth_rayleigh += hr;
    depth_mie += hm;

    // Towards the sun from this sample; a sample in the planet's shadow gets no light.
    vec2 out_hit = sphere(p, sun, u_atmosphere_radius);
    float light_step = max(out_hit.y, 0.0) / float(kLightSteps);
    float light_rayleigh = 0.0;
    float light_mie = 0.0;
    bool lit = true;
    for (int j = 0; j < kLightSteps; ++j) {
      vec3 q = p + sun * ((float(j) + 0.5) * light_step);
      float h = length(q) - u_planet_radius;
      if (h < 0.0) {
        lit = false;
        break;
      }
      light_rayleigh += exp(-h / u_rayleigh_height) * light_step;
      light_mie += exp(-h / u_mie_height) * light_step;
    }
    if (!lit) continue;
    vec3 attenuation = exp(-(u_rayleigh * (depth_rayleigh + light_rayleigh) +
                             u_mie * 1.1 * (depth_mie + light_mie)));
    total_rayleigh += hr * attenuation;
    total_mie += hm * attenuation;
  }
  return u_sun_intensity * (rayleigh_phase * u_rayleigh * total_rayleigh +
                            mie_phase * u_mie * total_mie);
}

void main() {
  float azimuth = v_uv.x * kPi;
  float e = v_uv.y * 2.0 - 1.0;
  float elevation = sign(e) * e * e * (0.5 * kPi);
  vec3 dir = cos(elevation) * (cos(azimuth) * u_toward + sin(azimuth) * u_side) +
             sin(elevation) * u_up;
  vec3 sun = normalize(u_sun_position);
  out_color = vec4(linear_to_srgb(1.0 - exp(-atmosphere(dir, u_ray_origin, sun))), 1.0);
}
