#version 330 core
// The grid covers the whole image; each pixel's view ray meets the grid's plane in the fragment
// stage, so no triangle many kilometres wide is clipped and offset against the ground mesh.
// Rays are affine in the image position for both projections: at the centre, per unit of x and
// per unit of y (normalised device coordinates), in the grid's frame.
layout(location = 0) in vec2 a_corner;
uniform vec3 u_ray_origin[3];
uniform vec3 u_ray_direction[3];
out vec3 v_origin;
out vec3 v_direction;
void main() {
  vec2 ndc = a_corner * 2.0 - 1.0;
  v_origin = u_ray_origin[0] + u_ray_origin[1] * ndc.x + u_ray_origin[2] * ndc.y;
  v_direction = u_ray_direction[0] + u_ray_direction[1] * ndc.x + u_ray_direction[2] * ndc.y;
  gl_Position = vec4(ndc, 0.0, 1.0);
}
