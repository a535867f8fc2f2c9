#include "interface/ui/connect_error.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "engine/vastrel/graph/runner.hpp"
#include "interface/ui/common/context.hpp"
#include "platform/states/states.hpp"

namespace vastrel_sim::ui::connect_error {

Choice on_failed_query(framework::Sys& sys, const std::string& error_text) {
  const auto& app_state = sys.resource<framework::State<AppState>>();
  const auto* map_state = sys.get_resource<framework::State<MapState>>();
  auto& next = sys.resource<framework::NextState<AppState>>();
  if (app_state.current != AppState::Connecting && map_state &&
      map_state->current == MapState::Loaded && next.unchanged())
    next.set(AppState::Connecting);
  if (!primary_context(sys)) return Choice::None;
  Choice choice = Choice::None;
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0),
                                      ImVec2(200 + 2 * ImGui::GetStyle().WindowPadding.x, FLT_MAX));
  if (ImGui::Begin("Connection Failed", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 200.0f);
    ImGui::Dummy(ImVec2(0, 5));
    ImGui::TextUnformatted("Unable to connect to Vastrel Hub:");
    ImGui::TextWrapped("%s", error_text.c_str());
    ImGui::Dummy(ImVec2(0, 5));
    ImGui::Separator();
    if (ImGui::Button("Stay offline")) choice = Choice::StayOffline;
    const char* reconnect = "Reconnect";
    const float w = ImGui::CalcTextSize(reconnect).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
    if (ImGui::Button(reconnect)) choice = Choice::Reconnect;
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
  return choice;
}

void display_connection_error(framework::Sys& sys) {
  auto& link = sys.resource<vastrel::graph::ExecGraphConnector>();
  auto state = link.connector.state();
  if (state) return;  // any state: nothing to show
  // The error is released when it goes out of scope at the end of this frame's run.
  switch (on_failed_query(sys, state.error().display())) {
    case Choice::StayOffline:
      link.connector.disconnect();
      break;
    case Choice::Reconnect:
      link.connector.reconnect();
      break;
    case Choice::None:
      break;
  }
}

framework::Plugin ui_connect_error_plugin() {
  return {"UiConnectErrorPlugin", [](framework::App& app) {
            app.add_systems(
                framework::kUpdate,
                framework::system("ui::connect_error::display_connection_error",
                                  display_connection_error)
                    .run_if(framework::resource_exists<vastrel::graph::ExecGraphConnector>() &&
                            framework::in_state(MapState::Loaded)));
          }};
}

}  // namespace vastrel_sim::ui::connect_error
