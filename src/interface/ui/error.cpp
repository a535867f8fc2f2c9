#include "interface/ui/error.hpp"

#include <imgui.h>

#include <algorithm>

#include "platform/error/error.hpp"
#include "interface/ui/common/context.hpp"
#include "platform/states/states.hpp"

namespace vastrel_sim::ui::error {

bool error_window_content(std::string& message) {
  const float width = ImGui::GetContentRegionAvail().x;
  // Read-only, but the text can be selected and copied.
  const int lines = std::clamp(1 + int(std::count(message.begin(), message.end(), '\n')), 3, 16);
  ImGui::InputTextMultiline("##message", message.data(), message.size() + 1,
                            ImVec2(width, ImGui::GetTextLineHeight() * float(lines) +
                                              2 * ImGui::GetStyle().FramePadding.y),
                            ImGuiInputTextFlags_ReadOnly);
  const char* label = "Reload";
  const float button = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - button) * 0.5f));
  return ImGui::Button(label);
}

void display_error_window(framework::Sys& sys) {
  if (!primary_context(sys)) return;
  const auto report = sys.resource<vastrel_sim::error::ErrorReporter>().get().value_or(
      vastrel_sim::error::ReportedError{});
  std::string message = report.message;
  // Centred and fixed, 300 points wide; the id stays the same whatever the title.
  const std::string title = report.title + "###error_window";
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float outer = kErrorWindowWidth + 2 * ImGui::GetStyle().WindowPadding.x;
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0), ImVec2(outer, display.y));
  if (ImGui::Begin(title.c_str(), nullptr,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_NoSavedSettings)) {
    if (error_window_content(message))
      sys.resource<framework::NextState<AppState>>().set(AppState::Restart);
  }
  ImGui::End();
}

void clear_error_report(framework::Sys& sys) {
  sys.resource<vastrel_sim::error::ErrorReporter>().clear();
}

framework::Plugin ui_error_plugin() {
  return {"UiErrorPlugin", [](framework::App& app) {
            app.add_systems(framework::kUpdate, framework::system("ui::error::display_error_window",
                                                                  display_error_window)
                                                    .run_if(framework::in_state(AppState::Error)));
            app.add_systems(framework::on_exit(AppState::Error),
                            framework::system("ui::error::clear_error_report", clear_error_report));
          }};
}

}  // namespace vastrel_sim::ui::error
