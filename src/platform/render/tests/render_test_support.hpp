#pragma once
// Helpers shared by the render tests: pixel access and projecting world points to pixels.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/render/image.hpp"
#include "platform/render/scene.hpp"

namespace render::test {

inline std::array<int, 4> pixel(const Image& image, int x, int y) {
  const auto* p = image.pixels.data() + (std::size_t(y) * image.width + std::size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline float depth_at(const Image& image, int x, int y) {
  float d;
  std::memcpy(&d, image.pixels.data() + (std::size_t(y) * image.width + std::size_t(x)) * 4, 4);
  return d;
}

inline int luminance(std::array<int, 4> c) { return (c[0] * 3 + c[1] * 6 + c[2]) / 10; }

// Pixel (x right, y down) where a world point appears to the camera.
inline std::array<int, 2> project(const Camera& camera, Vec3 point, int width, int height) {
  Mat4 vp = camera.projection_matrix(float(width) / float(height)) * camera.view();
  Vec4 clip = vp * Vec4{point.x, point.y, point.z, 1};
  float x = clip.x / clip.w, y = clip.y / clip.w;
  return {int((x * 0.5f + 0.5f) * float(width)), int((0.5f - y * 0.5f) * float(height))};
}

inline std::array<int, 4> srgb_bytes(Color c) {
  auto b = [](float v) { return int(linear_to_srgb(v) * 255.0f + 0.5f); };
  return {b(c.r), b(c.g), b(c.b), int(c.a * 255.0f + 0.5f)};
}

inline void expect_near_color(std::array<int, 4> got, std::array<int, 4> want, int tolerance,
                              const std::string& where) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(got[i], want[i], tolerance)
        << where << ": got (" << got[0] << "," << got[1] << "," << got[2] << ") want (" << want[0]
        << "," << want[1] << "," << want[2] << ")";
}

// A fresh folder under the system's temporary directory, removed with the object.
struct TempDir {
  // Test processes run side by side: the process id keeps their folders apart.
  static int next_number() {
    static std::atomic<int> number{0};
    return number++;
  }
  std::filesystem::path path;
  explicit TempDir(const std::string& name) {
    path = std::filesystem::temp_directory_path() /
           (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_number()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void write(const std::string& relative, const std::string& text) const {
    auto p = path / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

}  // namespace render::test
