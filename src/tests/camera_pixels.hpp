#pragma once
// Pixel checks of camera frames shared by the in-process and the WebSocket camera tests: dark
// bands across the width, and the grid's lines on the ground.

#include <algorithm>
#include <vector>

#include "platform/render/image.hpp"

namespace camera_pixels {

struct Rgb {
  int r, g, b;
  int luminance() const { return (r * 3 + g * 6 + b) / 10; }
};

inline Rgb at(const render::Image& image, unsigned x, unsigned y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

// Longest run of rows, top to bottom, in which nearly the whole width is dark.
inline int longest_dark_run(const render::Image& image, int dark_luminance) {
  int run = 0, longest = 0;
  for (unsigned y = 0; y < image.height; ++y) {
    unsigned dark = 0;
    for (unsigned x = 0; x < image.width; ++x) dark += at(image, x, y).luminance() < dark_luminance;
    run = dark * 10 >= image.width * 9 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The darkest luminance below the horizon (the lower half, a few rows under its top).
inline int darkest_below_horizon(const render::Image& image) {
  int darkest = 255;
  for (unsigned y = image.height / 2 + 4; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; x += 7)
      darkest = std::min(darkest, at(image, x, y).luminance());
  return darkest;
}

// Pixels of the lower half clearly darker than the ground around them, or of an axis line's
// colour: grid lines.
inline int grid_pixels(const render::Image& image) {
  std::vector<int> lum;
  for (unsigned y = image.height / 2; y < image.height; y += 3)
    for (unsigned x = 0; x < image.width; x += 3) lum.push_back(at(image, x, y).luminance());
  std::nth_element(lum.begin(), lum.begin() + lum.size() / 2, lum.end());
  const int ground = lum[lum.size() / 2];
  int lines = 0;
  for (unsigned y = image.height / 2; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; ++x) {
      const auto c = at(image, x, y);
      lines += c.luminance() * 10 < ground * 7 || c.r > c.g + 40 || c.g > c.r + 60;
    }
  return lines;
}

}  // namespace camera_pixels
