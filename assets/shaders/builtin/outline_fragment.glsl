uniform vec4 u_color;  // linear
out vec4 out_color;
void main() { out_color = vec4(linear_to_srgb(u_color.rgb), u_color.a); }
