in vec4 v_color;
out vec4 out_color;
void main() { out_color = vec4(linear_to_srgb(v_color.rgb), v_color.a); }
