#include "interface/ui/enter_token.hpp"

#include <imgui.h>

#include <algorithm>

#include "engine/vastrel/common/graph.hpp"
#include "interface/ui/common/context.hpp"
#include "platform/states/states.hpp"

namespace vastrel_sim::ui::enter_token {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; its length in `len` (1 for a stray byte).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (b < 0x80) return len = 1, b;
  if ((b >> 5) == 0x6 && i + 1 < s.size()) return len = 2, ((b & 0x1F) << 6) | cont(1);
  if ((b >> 4) == 0xE && i + 2 < s.size())
    return len = 3, ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  if ((b >> 3) == 0x1E && i + 3 < s.size())
    return len = 4, ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  return len = 1, 0xFFFD;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;  // one past the last character that is not white space
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 1;
    const bool white = is_white_space(decode(text, i, len));
    i += len;
    if (!white) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

void enter_token_window(framework::Sys& sys) {
  auto* ui = primary_context(sys);
  if (!ui) return;
  if (ImGui::Begin("Log In")) {
    auto& path = sys.resource<vastrel::graph::ExecGraphPath>();
    constexpr float kWidth = 400.0f;
    const float avail = ImGui::GetContentRegionAvail().x;
    const float indent = std::max(0.0f, (avail - kWidth) * 0.5f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    ImFont* mono = ui->font(render::kFontMono, 13.0f);
    if (mono) ImGui::PushFont(mono);
    // The reference may carry an access token: the field masks what it holds.
    ImGui::PushStyleVar(
        ImGuiStyleVar_FramePadding,
        ImVec2(ImGui::GetStyle().FramePadding.x, (120.0f - ImGui::GetTextLineHeight()) * 0.5f));
    input_text("##project_token", "Paste your project token here...", path.value,
               ImVec2(kWidth, 120.0f),
               ImGuiInputTextFlags_Password | ImGuiInputTextFlags_AllowTabInput);
    ImGui::PopStyleVar();
    if (mono) ImGui::PopFont();
    const char* label = "Load project";
    const float button = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent +
                         std::max(0.0f, (kWidth - button) * 0.5f));
    if (ImGui::Button(label)) {
      path.value = trim_white_space(path.value);
      sys.resource<framework::NextState<AppState>>().set(AppState::Restart);
    }
  }
  ImGui::End();
}

framework::Plugin ui_login_plugin() {
  return {"UiLoginPlugin", [](framework::App& app) {
            app.add_systems(
                framework::kUpdate,
                framework::system("ui::enter_token::enter_token_window", enter_token_window)
                    .run_if(framework::in_state(AppState::Login)));
          }};
}

}  // namespace vastrel_sim::ui::enter_token
