// Put in front of every material's fragment shader. A material shader defines main() and writes
// `frag_color` in linear RGBA; the renderer encodes it for the 8-bit sRGB target afterwards.
// A shader that writes already-encoded bytes (a depth encoding, say) defines RAW_OUTPUT.
//
// Inputs from the standard vertex stage:
in vec3 v_world_position;  // world space, metres
in vec3 v_normal;          // world space, not normalised
in vec2 v_uv;
in vec4 v_color;           // vertex colour, white when the mesh has none
in vec4 v_light_space;

uniform mat4 u_view;             // view from world
uniform float u_near;
uniform float u_far;
uniform vec4 u_base_color;
uniform vec4 u_params[8];
uniform sampler2D u_texture0;
uniform sampler2D u_texture1;
uniform sampler2D u_texture2;
uniform sampler2D u_texture3;
// Also u_camera_position, u_exposure, the light's uniforms and lit_color_at (lighting.glsl).

vec4 frag_color = vec4(1.0, 0.0, 1.0, 1.0);

// Distance from the camera plane along the view axis, metres.
float view_depth() { return -(u_view * vec4(v_world_position, 1.0)).z; }

float shadow_factor(vec3 n, vec3 l) { return shadow_factor_at(v_light_space, n, l); }

vec3 lit_color(vec3 base, vec3 n, float metallic, float roughness) {
  return lit_color_at(base, n, metallic, roughness, v_world_position, v_light_space);
}

#define main material_main
