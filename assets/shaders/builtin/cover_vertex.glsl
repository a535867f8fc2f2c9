#version 330 core
// Which opaque item is nearest at each pixel: the item's number, 1 + its index in the frame's
// list, from the draw's first item and the instance.
layout(location = 0) in vec3 a_position;
layout(location = 4) in mat4 i_model;  // per instance
uniform mat4 u_view_projection;
uniform uint u_first;
flat out uint v_item;
void main() {
  v_item = u_first + uint(gl_InstanceID) + 1u;
  // As the standard vertex stage computes it, so that both put a vertex at the same point.
  gl_Position = u_view_projection * (i_model * vec4(a_position, 1.0));
}
