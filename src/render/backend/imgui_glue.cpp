// Dear ImGui with its GLFW and OpenGL 3 back ends. Back-end file.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "render/log.hpp"
#include "render/ui.hpp"

namespace render {

namespace {
constexpr const char* kTarget = "vastrel_sim::render::ui";
}

std::filesystem::path UiConfig::default_font_dir() { return VSR_RENDER_FONT_DIR; }

std::expected<std::unique_ptr<UiContext>, std::string> UiContext::create(Window& window,
                                                                         UiConfig config) {
  if (ImGui::GetCurrentContext())
    return std::unexpected(std::string("a user-interface context exists already"));
  if (config.font_sizes.empty()) config.font_sizes = UiConfig{}.font_sizes;
  for (float size : config.font_sizes)
    if (!(size >= 4.0f && size <= 256.0f))
      return std::unexpected(fmt::format("font size {} is outside 4 to 256", size));
  if (auto ok = window.make_current(); !ok) return std::unexpected(ok.error());
  IMGUI_CHECKVERSION();
  std::unique_ptr<UiContext> ui(new UiContext());
  ui->context_ = ImGui::CreateContext();
  ui->window_ = &window;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // layout is the application's matter, not a file in the cwd
  io.LogFilename = nullptr;

  struct Family {
    std::string_view name;
    const char* file;
  };
  const Family families[] = {{kFontSans, "DejaVuSans.ttf"},
                             {kFontSansBold, "DejaVuSans-Bold.ttf"},
                             {kFontMono, "DejaVuSansMono.ttf"}};
  for (const auto& family : families) {
    auto path = config.font_dir / family.file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      ui->font_errors_.push_back(fmt::format("font `{}` not found", path.string()));
      continue;
    }
    for (float size : config.font_sizes) {
      ImFont* f = io.Fonts->AddFontFromFileTTF(path.c_str(), size);
      if (!f) {
        ui->font_errors_.push_back(fmt::format("font `{}` could not be read", path.string()));
        break;
      }
      ui->fonts_.push_back({std::string(family.name), size, f});
    }
  }
  if (ui->fonts_.empty()) io.Fonts->AddFontDefault();
  for (const auto& e : ui->font_errors_) log_to(kTarget, spdlog::level::warn, e);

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
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context_);
}

void UiContext::begin_frame(framework::Input& input) {
  ImGui::SetCurrentContext(context_);
  if (in_frame_) ImGui::EndFrame();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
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
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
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
