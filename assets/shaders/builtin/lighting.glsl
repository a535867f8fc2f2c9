// Lighting shared by the materials and the ground: ambient light, one directional light with its
// shadow map, and the display mapping. Positions are in world space.
uniform vec3 u_camera_position;     // world space
uniform float u_exposure;
uniform vec3 u_ambient_color;       // linear colour times brightness
uniform vec3 u_light_direction;     // where the light travels
uniform vec3 u_light_color;         // linear colour times illuminance, 0 without a light
uniform bool u_has_shadow;
uniform sampler2DShadow u_shadow_map;

// How much of the light reaches a point, from its position in the light's clip space: the mean
// of filtered comparisons at the 3 x 3 texels around it, from four filtered look-ups. Per axis
// those nine weigh the texels i-1 .. i+2 by 1-f, 1, 1, f: one look-up between i-1 and i carries
// 2-f of it, one between i+1 and i+2 the other 1+f.
float shadow_factor_at(vec4 light_space, vec3 n, vec3 l) {
  if (!u_has_shadow) return 1.0;
  vec3 p = light_space.xyz / light_space.w * 0.5 + 0.5;
  if (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0 || p.z > 1.0) return 1.0;
  float bias = max(0.002 * (1.0 - dot(n, l)), 0.0005);
  vec2 size = vec2(textureSize(u_shadow_map, 0));
  vec2 u = p.xy * size - 0.5;
  vec2 i = floor(u);
  vec2 f = u - i;
  vec2 wa = 2.0 - f, wb = 1.0 + f;
  vec2 a = (i - 0.5 + 1.0 / wa) / size;
  vec2 b = (i + 1.5 + f / wb) / size;
  float z = p.z - bias;
  float lit = wa.x * wa.y * texture(u_shadow_map, vec3(a.x, a.y, z)) +
              wb.x * wa.y * texture(u_shadow_map, vec3(b.x, a.y, z)) +
              wa.x * wb.y * texture(u_shadow_map, vec3(a.x, b.y, z)) +
              wb.x * wb.y * texture(u_shadow_map, vec3(b.x, b.y, z));
  return lit / 9.0;
}

// Sunlit surfaces can be brighter than the display's white. Clipping each channel would turn
// them white; scaling the colour down by its brightest channel keeps its hue and saturation,
// and leaves every colour within range exactly as it is.
vec3 tone_map(vec3 c) {
  c = max(c, vec3(0.0));
  float m = max(c.r, max(c.g, c.b));
  return m > 1.0 ? c / m : c;
}

// Ambient plus one directional light with a Blinn-Phong lobe shaped by metallic and roughness.
vec3 lit_color_at(vec3 base, vec3 n, float metallic, float roughness, vec3 position,
                  vec4 light_space) {
  vec3 ambient = u_ambient_color * base;
  vec3 l = -normalize(u_light_direction);
  float ndl = max(dot(n, l), 0.0);
  if (ndl <= 0.0) return ambient * u_exposure;
  vec3 v = normalize(u_camera_position - position);
  vec3 h = normalize(l + v);
  float shininess = mix(256.0, 4.0, clamp(roughness, 0.0, 1.0));
  vec3 f0 = mix(vec3(0.04), base, metallic);
  vec3 specular = f0 * pow(max(dot(n, h), 0.0), shininess) * (shininess + 8.0) / 8.0;
  vec3 diffuse = base * (1.0 - metallic);
  vec3 direct = (diffuse + specular) / 3.14159265 * u_light_color * ndl *
                shadow_factor_at(light_space, n, l);
  return tone_map((ambient + direct) * u_exposure);
}
