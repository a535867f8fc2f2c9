// Each pixel's samples of the pass that finds the nearest opaque item: the item at each of up to
// four samples (0 for none; fewer samples repeat the last) and the farthest sample's depth.
uniform usampler2DMS u_items;
uniform sampler2DMS u_depth;
uniform int u_samples;
layout(location = 0) out uvec4 o_items;
layout(location = 1) out float o_depth;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  uvec4 items;
  float farthest = 0.0;
  for (int s = 0; s < 4; ++s) {
    int k = min(s, u_samples - 1);
    items[s] = texelFetch(u_items, p, k).r;
    farthest = max(farthest, texelFetch(u_depth, p, k).r);
  }
  o_items = items;
  o_depth = farthest;
}
