// Dear ImGui with its GLFW and OpenGL 3 back ends. Back-end file.

#include <epoxy/gl.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/render/backend/embedded_fonts.hpp"
#include "platform/render/log.hpp"
#include "platform/render/ui.hpp"

namespace render {

namespace {
constexpr const char* kTarget = "vastrel_sim::render::ui";
// Latin text with Latin-1 (degree sign), general punctuation and the arrows of key caps.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0};
// Drawn families need a font object to hang their glyphs on: DejaVu with the space only.
constexpr ImWchar kSpaceOnly[] = {0x0020, 0x0020, 0};
}  // namespace

std::filesystem::path UiConfig::default_font_dir() { return VSR_RENDER_FONT_DIR; }

namespace {
std::optional<std::string> check_config(UiConfig& config) {
  if (ImGui::GetCurrentContext()) return std::string("a user-interface context exists already");
  if (config.font_sizes.empty()) config.font_sizes = UiConfig{}.font_sizes;
  for (float size : config.font_sizes)
    if (!(size >= 4.0f && size <= 256.0f))
      return fmt::format("font size {} is outside 4 to 256", size);
  return std::nullopt;
}
}  // namespace

ImFont* UiContext::embedded(ImGuiIO& io, const char* file, float size,
                            const ImWchar* ranges) const {
  if (!embedded_) return nullptr;
  const auto bytes = backend::embedded_font(file);
  if (bytes.empty()) return nullptr;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // static data of the program
  return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), int(bytes.size()),
                                        size, &cfg, ranges);
}

void UiContext::load_fonts(const UiConfig& config) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // layout is the application's matter, not a file in the cwd
  io.LogFilename = nullptr;
  struct Family {
    std::string_view name;
    const char* file;
  };
  const Family families[] = {{kFontSans, "DejaVuSans.ttf"},
                             {kFontSansBold, "DejaVuSans-Bold.ttf"},
                             {kFontMono, "DejaVuSansMono.ttf"},
                             {kFontSansOblique, "DejaVuSans-Oblique.ttf"}};
  sizes_ = config.font_sizes;
  embedded_ = config.embedded_fonts;
  for (const auto& family : families) {
    if (ImFont* f = embedded(io, family.file, config.font_sizes.front(), kGlyphRanges)) {
      fonts_.push_back({std::string(family.name), config.font_sizes.front(), f});
      for (std::size_t i = 1; i < config.font_sizes.size(); ++i) {
        const float size = config.font_sizes[i];
        if (ImFont* more = embedded(io, family.file, size, kGlyphRanges))
          fonts_.push_back({std::string(family.name), size, more});
      }
      continue;
    }
    auto path = config.font_dir / family.file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      font_errors_.push_back(fmt::format("font `{}` not found", path.string()));
      continue;
    }
    for (float size : config.font_sizes) {
      ImFont* f = io.Fonts->AddFontFromFileTTF(path.c_str(), size, nullptr, kGlyphRanges);
      if (!f) {
        font_errors_.push_back(fmt::format("font `{}` could not be read", path.string()));
        break;
      }
      fonts_.push_back({std::string(family.name), size, f});
    }
  }
  if (fonts_.empty()) io.Fonts->AddFontDefault();
  for (const auto& e : font_errors_) log_to(kTarget, spdlog::level::warn, e);
}

std::expected<std::unique_ptr<UiContext>, std::string> UiContext::create_headless(UiConfig config,
                                                                                  int width,
                                                                                  int height) {
  if (auto bad = check_config(config)) return std::unexpected(*bad);
  if (width <= 0 || height <= 0) return std::unexpected(std::string("empty display size"));
  IMGUI_CHECKVERSION();
  std::unique_ptr<UiContext> ui(new UiContext());
  ui->context_ = ImGui::CreateContext();
  ui->headless_width_ = width;
  ui->headless_height_ = height;
  ui->load_fonts(config);
  ImGuiIO& io = ImGui::GetIO();
  // The framework's key codes are GLFW's, as with the window back end.
  const std::pair<ImGuiKey, int> keys[] = {
      {ImGuiKey_Tab, 258},     {ImGuiKey_LeftArrow, 263}, {ImGuiKey_RightArrow, 262},
      {ImGuiKey_UpArrow, 265}, {ImGuiKey_DownArrow, 264}, {ImGuiKey_Home, 268},
      {ImGuiKey_End, 269},     {ImGuiKey_Delete, 261},    {ImGuiKey_Backspace, 259},
      {ImGuiKey_Enter, 257},   {ImGuiKey_Escape, 256},    {ImGuiKey_Space, 32},
      {ImGuiKey_A, 'A'},       {ImGuiKey_C, 'C'},         {ImGuiKey_V, 'V'},
      {ImGuiKey_X, 'X'}};
  for (auto [key, code] : keys) io.KeyMap[key] = code;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  return ui;
}

std::expected<std::unique_ptr<UiContext>, std::string> UiContext::create(Window& window,
                                                                         UiConfig config) {
  if (auto bad = check_config(config)) return std::unexpected(*bad);
  if (auto ok = window.make_current(); !ok) return std::unexpected(ok.error());
  IMGUI_CHECKVERSION();
  std::unique_ptr<UiContext> ui(new UiContext());
  ui->context_ = ImGui::CreateContext();
  ui->window_ = &window;
  ui->load_fonts(config);
  auto* native = static_cast<GLFWwindow*>(window.native_handle());
  // Our input callbacks are installed already; ImGui chains to them.
  if (!ImGui_ImplGlfw_InitForOpenGL(native, true) || !ImGui_ImplOpenGL3_Init("#version 330 core")) {
    ImGui::DestroyContext(ui->context_);
    ui->context_ = nullptr;
    return std::unexpected(std::string("the user-interface back ends failed to start"));
  }
  return ui;
}

UiContext::~UiContext() {
  if (!context_) return;
  if (window_) window_->make_current();
  ImGui::SetCurrentContext(context_);
  if (in_frame_) ImGui::EndFrame();
  if (window_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }
  ImGui::DestroyContext(context_);
}

void UiContext::begin_frame(framework::Input& input) {
  ImGui::SetCurrentContext(context_);
  if (in_frame_) ImGui::EndFrame();
  if (window_) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
  } else {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(headless_width_), float(headless_height_));
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = ImVec2(float(input.cursor_x), float(input.cursor_y));
    for (int b = 0; b < 5; ++b) io.MouseDown[b] = input.button_down[b];
    for (int k = 0; k < framework::Input::kKeyCount; ++k) io.KeysDown[k] = input.key_down[k];
  }
  ImGui::NewFrame();
  in_frame_ = true;
  // Set from the previous frame's windows, which is what ImGui knows at this point.
  const ImGuiIO& io = ImGui::GetIO();
  input.ui_wants_mouse = io.WantCaptureMouse;
  input.ui_wants_keyboard = io.WantCaptureKeyboard;
}

void UiContext::end_frame() {
  if (!in_frame_) return;
  ImGui::SetCurrentContext(context_);
  ImGui::Render();
  in_frame_ = false;
  if (!window_) return;
  // Camera sensors may have left their own framebuffer bound; the interface belongs on the window.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

std::expected<void, std::string> UiContext::add_drawn_family(
    std::string_view family, const std::vector<DrawnGlyph>& glyphs) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (in_frame_) return std::unexpected(std::string("fonts cannot change within a frame"));
  for (const auto& f : fonts_)
    if (f.family == family) return std::unexpected(fmt::format("font family `{}` exists", family));
  const auto base = UiConfig::default_font_dir() / "DejaVuSans.ttf";
  struct Pending {
    int rect;
    const DrawnGlyph* glyph;
    int size;
  };
  std::vector<Pending> pending;
  std::vector<Font> added;
  for (float size : sizes_) {
    ImFontConfig cfg;
    ImFont* f = embedded(io, "DejaVuSans.ttf", size, kSpaceOnly);
    std::error_code ec;
    if (!f && std::filesystem::is_regular_file(base, ec))
      f = io.Fonts->AddFontFromFileTTF(base.c_str(), size, &cfg, kSpaceOnly);
    if (!f) f = io.Fonts->AddFontDefault(&cfg);
    if (!f) return std::unexpected(fmt::format("font family `{}` could not be made", family));
    const int px = std::max(1, int(std::lround(size)));
    for (const auto& g : glyphs)
      pending.push_back({io.Fonts->AddCustomRectFontGlyph(f, g.code, px, px, float(px)), &g, px});
    added.push_back({std::string(family), size, f});
  }
  const bool uploaded = io.Fonts->TexID != ImTextureID{};  // building clears it
  if (!io.Fonts->Build())
    return std::unexpected(fmt::format("font family `{}` could not be baked", family));
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  for (const auto& p : pending) {
    const auto* r = io.Fonts->GetCustomRectByIndex(p.rect);
    if (!r->IsPacked() || !p.glyph->draw) continue;
    p.glyph->draw(pixels + std::size_t(r->Y) * std::size_t(width) + r->X, width, p.size);
  }
  // The RGBA copy, if one was made, predates the drawing.
  if (io.Fonts->TexPixelsRGBA32) {
    IM_FREE(io.Fonts->TexPixelsRGBA32);
    io.Fonts->TexPixelsRGBA32 = nullptr;
  }
  if (uploaded && window_) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  fonts_.insert(fonts_.end(), added.begin(), added.end());
  return {};
}

ImFont* UiContext::font(std::string_view family, float size) const {
  ImFont* best = nullptr;
  float best_distance = 0;
  for (const auto& f : fonts_) {
    if (f.family != family) continue;
    float d = std::abs(f.size - size);
    if (!best || d < best_distance) best = f.font, best_distance = d;
  }
  return best;
}

ImTextureID UiContext::texture(const Renderer& renderer, TextureHandle handle) {
  return reinterpret_cast<ImTextureID>(std::uintptr_t(renderer.native_texture(handle)));
}

}  // namespace render
