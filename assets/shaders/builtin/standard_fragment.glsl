// The standard material: base colour (times vertex colour and texture), lit or unlit.
uniform bool u_has_texture;
uniform bool u_unlit;
uniform float u_metallic;
uniform float u_roughness;
uniform vec3 u_emissive;

void main() {
  vec4 base = u_base_color * v_color;
#ifndef UNTEXTURED
  if (u_has_texture) base *= texture(u_texture0, v_uv);
#endif
  if (u_unlit) {
    frag_color = base;
    return;
  }
  vec3 n = normalize(v_normal);
  if (!gl_FrontFacing) n = -n;
  frag_color = vec4(lit_color(base.rgb, n, u_metallic, u_roughness) + u_emissive, base.a);
}
