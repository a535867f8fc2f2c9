// Road surface: the asphalt texture (u_texture0, repeating every 2 m through v_uv) with the
// markings texture (u_texture1) laid over it. The markings coordinates travel in the vertex
// colour: x runs along the road, one repeat per road width, and y across it, from -0.5 on the
// right edge to +0.5 on the left. Junction polygons carry (0, 0), where the markings texture is
// clear. u_params[0].x set means unlit.
void main() {
  vec4 asphalt = texture(u_texture0, v_uv) * u_base_color;
  vec2 markings_uv = vec2(v_color.x, clamp(v_color.y + 0.5, 0.0, 1.0));
  vec4 markings = texture(u_texture1, markings_uv);
  vec3 base = mix(asphalt.rgb, markings.rgb, markings.a);
  if (u_params[0].x > 0.5) {
    frag_color = vec4(base, 1.0);
  } else {
    frag_color = vec4(lit_color(base, normalize(v_normal), 0.0, 0.9), 1.0);
  }
}
