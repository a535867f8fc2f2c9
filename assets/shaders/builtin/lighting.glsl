// Lighting shared by the materials and the ground: ambient light, one directional light with its
// shadow map, and the display mapping. Positions are in world space.
uniform vec3 u_camera_position;     // world space
uniform float u_exposure;
uniform vec3 u_ambient_color;       // linear colour times brightness
uniform vec3 u_light_direction;     // where the light travels
uniform vec3 u_light_color;         // linear colour times illuminance, 0 without a light
uniform bool u_has_shadow;
uniform sampler2DShadow u_shadow_map;

// How much of the light reaches a point, from its position in the light's clip space.
float shadow_factor_at(vec4 light_space, vec3 n, vec3 l) {
  if (!u_has_shadow) return 1.0;
  vec3 p = light_space.xyz / light_space.w * 0.5 + 0.5;
  if (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0 || p.z > 1.0) return 1.0;
  float bias = max(0.002 * (1.0 - dot(n, l)), 0.0005);
  vec2 texel = 1.0 / vec2(textureSize(u_shadow_map, 0));
  float lit = 0.0;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      lit += texture(u_shadow_map, vec3(p.xy + vec2(x, y) * texel, p.z - bias));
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
