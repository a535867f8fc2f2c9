#pragma once
// The immediate-mode UI: one Dear ImGui context made with the window. Systems draw with the
// ImGui functions of <imgui.h> between begin_frame and end_frame; this header includes no back
// end.

#include <imgui.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window_host.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/window.hpp"

namespace render {

struct UiConfig {
  // Every font family is baked at each of these pixel sizes; the first is the default text size.
  std::vector<float> font_sizes{13.0f, 10.0f, 16.0f, 22.0f};
  // The fonts built into the program are used when present; otherwise they are read from here.
  std::filesystem::path font_dir = default_font_dir();
  bool embedded_fonts = true;
  static std::filesystem::path default_font_dir();
};

// Font families baked from the DejaVu fonts.
inline constexpr std::string_view kFontSans = "dejavu_sans";
inline constexpr std::string_view kFontSansBold = "dejavu_sans_bold";
inline constexpr std::string_view kFontMono = "dejavu_sans_mono";
inline constexpr std::string_view kFontSansOblique = "dejavu_sans_oblique";

// A glyph drawn by the program rather than read from a font file: `draw` paints coverage
// (0..255) into a `size` x `size` square of an 8-bit image whose rows are `stride` bytes apart.
struct DrawnGlyph {
  ImWchar code = 0;
  std::function<void(unsigned char* pixels, int stride, int size)> draw;
};

class UiContext {
 public:
  // Makes the context current and installs the GLFW and OpenGL 3 back ends on `window`. Fonts
  // that cannot be read are logged and replaced by ImGui's built-in font.
  static std::expected<std::unique_ptr<UiContext>, std::string> create(Window& window,
                                                                       UiConfig config = {});
  // A context without a window or back ends (fonts are baked, nothing is painted): for tests and
  // benchmarks of interface logic. Mouse and keys come from the Input given to begin_frame.
  static std::expected<std::unique_ptr<UiContext>, std::string> create_headless(
      UiConfig config = {}, int width = 1280, int height = 720);
  ~UiContext();
  UiContext(const UiContext&) = delete;
  UiContext& operator=(const UiContext&) = delete;

  // Starts a UI frame and records in `input` whether the UI wants the mouse or the keyboard.
  void begin_frame(framework::Input& input);
  // Draws the frame's UI over the window's framebuffer.
  void end_frame();
  // The baked font of `family` nearest to `size`; null when the family was not loaded.
  ImFont* font(std::string_view family, float size) const;
  // Adds a family made of drawn glyphs, one square glyph per code point at each configured size.
  // Before the first frame it only extends the atlas; later the font texture is rebuilt.
  std::expected<void, std::string> add_drawn_family(std::string_view family,
                                                    const std::vector<DrawnGlyph>& glyphs);
  // A renderer texture for ImGui::Image.
  static ImTextureID texture(const Renderer& renderer, TextureHandle handle);
  ImGuiContext* context() const { return context_; }
  // Fonts that failed to load, with the reason.
  const std::vector<std::string>& font_errors() const { return font_errors_; }

 private:
  UiContext() = default;
  void load_fonts(const UiConfig& config);
  // A font from the program's built-in copy of `file`, or null.
  ImFont* embedded(ImGuiIO& io, const char* file, float size, const ImWchar* ranges) const;
  struct Font {
    std::string family;
    float size;
    ImFont* font;
  };
  ImGuiContext* context_ = nullptr;
  Window* window_ = nullptr;
  std::vector<Font> fonts_;
  std::vector<float> sizes_;
  bool embedded_ = true;
  std::vector<std::string> font_errors_;
  bool in_frame_ = false;
  int headless_width_ = 0, headless_height_ = 0;
};

}  // namespace render
