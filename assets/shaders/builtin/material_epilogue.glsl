#undef main
// Put after every material's fragment shader: runs it and encodes its colour.
out vec4 out_color;
void main() {
  material_main();
#ifdef RAW_OUTPUT
  out_color = frag_color;
#else
  out_color = vec4(linear_to_srgb(frag_color.rgb), clamp(frag_color.a, 0.0, 1.0));
#endif
}
