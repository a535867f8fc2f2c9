in vec2 v_uv;
uniform vec4 u_color;
uniform bool u_has_texture;
uniform sampler2D u_texture0;
out vec4 out_color;
void main() {
  vec4 c = u_color;
  if (u_has_texture) c *= texture(u_texture0, v_uv);
  out_color = vec4(linear_to_srgb(c.rgb), c.a);
}
