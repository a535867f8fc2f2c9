// Depth camera: colours each fragment by its distance from the camera plane.
//
// Encoding, for API clients decoding depth-camera frames (8-bit RGBA):
//   d = distance along the camera's viewing axis, in metres (not the distance to the eye point);
//   code = round(d * 1000), that is millimetres, clamped to 0 .. 16777214 (about 16.8 km);
//   R = code >> 16, G = (code >> 8) & 255, B = code & 255, A = 255.
//   So d = (R * 65536 + G * 256 + B) / 1000 metres. A pixel where nothing of layer 1 was drawn
//   (the sky) keeps the depth camera's clear colour, white: code 16777215, which no surface
//   gets. Encode such frames losslessly (PNG, TIFF, WebP lossless, BMP, TGA): JPEG mangles the
//   low bytes.
#define RAW_OUTPUT
void main() {
  float code = clamp(floor(view_depth() * 1000.0 + 0.5), 0.0, 16777214.0);
  float r = floor(code / 65536.0);
  float g = floor((code - r * 65536.0) / 256.0);
  float b = code - r * 65536.0 - g * 256.0;
  frag_color = vec4(r, g, b, 255.0) / 255.0;
}
