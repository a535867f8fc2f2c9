#pragma once
// Scene defaults every simulation needs: background, ambient light, shadow-map size, the physics
// debug-drawing toggle, frame-time diagnostics, the inspector toggle and Alt+Enter full screen.

#include "framework/framework.hpp"

namespace common {

struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};
// Background (clear) colour, sRGB.
struct ClearColor {
  Color color;
};
// Ambient light, linear RGB.
struct AmbientLight {
  Color color{1, 1, 1, 1};
  float brightness = 300.0f;
};
struct DirectionalLightShadowMap {
  int size = 4096;
};
// Whether the world inspector window is shown (hidden at start).
struct WorldInspector {
  bool visible = false;
};

// Alt+Enter flips the primary window between windowed and borderless full screen.
void toggle_fullscreen(framework::Sys& sys);

framework::Plugin debug_render_plugin();
framework::Plugin demo_utils();

}  // namespace common
