#version 330 core
// Screen rectangles in pixels, origin at the top left.
layout(location = 0) in vec2 a_corner;
uniform vec4 u_rect;  // x, y, width, height
uniform vec2 u_viewport;
out vec2 v_uv;
void main() {
  vec2 p = u_rect.xy + a_corner * u_rect.zw;
  v_uv = vec2(a_corner.x, 1.0 - a_corner.y);
  gl_Position = vec4(p.x / u_viewport.x * 2.0 - 1.0, 1.0 - p.y / u_viewport.y * 2.0, 0.0, 1.0);
}
