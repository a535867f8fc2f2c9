#version 330 core
// The grid's part of the image: a convex polygon of up to five corners in normalised device
// coordinates (the whole image, or the part below the horizon of its ground). Each pixel's view
// ray meets the grid's plane in the fragment stage, so no triangle many kilometres wide is
// clipped and offset against the ground mesh. Rays are affine in the image position for both
// projections: at the centre, per unit of x and per unit of y, in the grid's frame. So is the
// plane's depth: the ground gets it from the rasteriser, which keeps the early depth test.
uniform vec2 u_corners[5];
uniform vec3 u_depth_plane;  // depth = dot(u_depth_plane, vec3(ndc, 1))
uniform vec3 u_ray_origin[3];
uniform vec3 u_ray_direction[3];
out vec3 v_origin;
out vec3 v_direction;
void main() {
  vec2 ndc = u_corners[gl_VertexID];
  v_origin = u_ray_origin[0] + u_ray_origin[1] * ndc.x + u_ray_origin[2] * ndc.y;
  v_direction = u_ray_direction[0] + u_ray_direction[1] * ndc.x + u_ray_direction[2] * ndc.y;
  gl_Position = vec4(ndc, dot(u_depth_plane, vec3(ndc, 1.0)), 1.0);
}
