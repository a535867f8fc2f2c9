#pragma once
// The immediate-mode UI: one Dear ImGui context made with the window. Systems draw with the
// ImGui functions of <imgui.h> between begin_frame and end_frame; this header includes no back
// end.

#include <imgui.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window_host.hpp"
#include "render/renderer.hpp"
#include "render/window.hpp"

namespace render {

struct UiConfig {
  // Every font family is baked at each of these pixel sizes; the first is the default text size.
  std::vector<float> font_sizes{13.0f, 10.0f, 16.0f, 22.0f};
  std::filesystem::path font_dir = default_font_dir();
  static std::filesystem::path default_font_dir();
};

// Font families baked from the DejaVu fonts.
inline constexpr std::string_view kFontSans = "dejavu_sans";
inline constexpr std::string_view kFontSansBold = "dejavu_sans_bold";
inline constexpr std::string_view kFontMono = "dejavu_sans_mono";

class UiContext {
 public:
  // Makes the context current and installs the GLFW and OpenGL 3 back ends on `window`. Fonts
  // that cannot be read are logged and replaced by ImGui's built-in font.
  static std::expected<std::unique_ptr<UiContext>, std::string> create(Window& window,
                                                                       UiConfig config = {});
  ~UiContext();
  UiContext(const UiContext&) = delete;
  UiContext& operator=(const UiContext&) = delete;

  // Starts a UI frame and records in `input` whether the UI wants the mouse or the keyboard.
  void begin_frame(framework::Input& input);
  // Draws the frame's UI over the window's framebuffer.
  void end_frame();
  // The baked font of `family` nearest to `size`; null when the family was not loaded.
  ImFont* font(std::string_view family, float size) const;
  // A renderer texture for ImGui::Image.
  static ImTextureID texture(const Renderer& renderer, TextureHandle handle);
  ImGuiContext* context() const { return context_; }
  // Fonts that failed to load, with the reason.
  const std::vector<std::string>& font_errors() const { return font_errors_; }

 private:
  UiContext() = default;
  struct Font {
    std::string family;
    float size;
    ImFont* font;
  };
  ImGuiContext* context_ = nullptr;
  Window* window_ = nullptr;
  std::vector<Font> fonts_;
  std::vector<std::string> font_errors_;
  bool in_frame_ = false;
};

}  // namespace render
