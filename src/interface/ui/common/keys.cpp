#include "interface/ui/common/keys.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "interface/ui/common/context.hpp"
#include "platform/key_bindings/key_bindings.hpp"

namespace vastrel_sim::ui::keys {

namespace {

using key_bindings::KeyBindings;

struct Row {
  std::string cap;
  const char* action;
};

std::string caps(int a, int b) { return key_code_label(a) + ", " + key_code_label(b); }

std::vector<std::vector<Row>> tables(const KeyBindings& k) {
  return {
      {{key_code_label(k.toggle_help), "toggle help window"},
       {"Alt+Enter", "toggle fullscreen"},
       {key_code_label(k.toggle_physics_debug), "toggle physics debugger"},
       {key_code_label(k.toggle_inspector), "toggle world inspector"}},
      {{key_code_label(k.previous_vehicle), "select previous vehicle"},
       {key_code_label(k.next_vehicle), "select next vehicle"}},
      {{caps(k.drone_control_forward, k.drone_control_backward), "move drone forward/back"},
       {caps(k.drone_control_left, k.drone_control_right), "move drone laterally"},
       {caps(k.drone_control_yaw_left, k.drone_control_yaw_right), "rotate drone"},
       {caps(k.drone_control_up, k.drone_control_down), "set target altitude"}},
      {{key_code_label(k.time_pause), "pause/unpause time"},
       {key_code_label(k.time_step), "step time forward"},
       {key_code_label(k.time_faster), "speed up time"},
       {key_code_label(k.time_slower), "slow down time"}},
  };
}

float width_setting(float v, float fallback) {
  return std::isfinite(v) && v >= 0.0f ? std::min(v, 100000.0f) : fallback;
}

}  // namespace

std::string key_code_name(int code) {
  if (code >= 'A' && code <= 'Z') return std::string("Key").append(1, char(code));
  if (code >= '0' && code <= '9') return std::string("Digit").append(1, char(code));
  if (code >= 290 && code <= 314) return fmt::format("F{}", code - 289);
  if (code >= 320 && code <= 329) return fmt::format("Numpad{}", code - 320);
  static const std::pair<int, const char*> names[] = {
      {32, "Space"},          {39, "Quote"},           {44, "Comma"},
      {45, "Minus"},          {46, "Period"},          {47, "Slash"},
      {59, "Semicolon"},      {61, "Equal"},           {91, "BracketLeft"},
      {92, "Backslash"},      {93, "BracketRight"},    {96, "Backquote"},
      {161, "IntlBackslash"}, {256, "Escape"},         {257, "Enter"},
      {258, "Tab"},           {259, "Backspace"},      {260, "Insert"},
      {261, "Delete"},        {262, "ArrowRight"},     {263, "ArrowLeft"},
      {264, "ArrowDown"},     {265, "ArrowUp"},        {266, "PageUp"},
      {267, "PageDown"},      {268, "Home"},           {269, "End"},
      {280, "CapsLock"},      {281, "ScrollLock"},     {282, "NumLock"},
      {283, "PrintScreen"},   {284, "Pause"},          {330, "NumpadDecimal"},
      {331, "NumpadDivide"},  {332, "NumpadMultiply"}, {333, "NumpadSubtract"},
      {334, "NumpadAdd"},     {335, "NumpadEnter"},    {336, "NumpadEqual"},
      {340, "ShiftLeft"},     {341, "ControlLeft"},    {342, "AltLeft"},
      {343, "SuperLeft"},     {344, "ShiftRight"},     {345, "ControlRight"},
      {346, "AltRight"},      {347, "SuperRight"},     {348, "ContextMenu"}};
  for (const auto& [c, name] : names)
    if (c == code) return name;
  return "Unidentified";
}

std::string key_code_label(int code) {
  const std::string name = key_code_name(code);
  static const std::pair<const char*, const char*> special[] = {
      {"BracketLeft", "["},     {"BracketRight", "]"},   {"Comma", ","},
      {"Equal", "+"},           {"Minus", "-"},          {"Period", "."},
      {"Slash", "/"},           {"ArrowLeft", "\u2190"}, {"ArrowUp", "\u2191"},
      {"ArrowRight", "\u2192"}, {"ArrowDown", "\u2193"}, {"Escape", "Esc"}};
  for (const auto& [from, to] : special)
    if (name == from) return to;
  if (name.starts_with("Key")) return name.substr(3);
  return name;
}

void display_help_window(framework::Sys& sys) {
  auto& keys = sys.resource<UiKeys>();
  const auto& bindings = sys.resource<KeyBindings>();
  const auto* input = sys.get_resource<framework::Input>();
  if (input && key_bindings::pressed(*input, bindings.toggle_help) &&
      !text_field_has_keyboard(sys)) {
    const bool was = keys.enabled;
    keys.enabled = !keys.enabled;
    if (was) return;  // closes in this very frame
  }
  if (!keys.enabled) return;
  auto* ui = primary_context(sys);
  if (!ui) return;
  const float max_width = width_setting(keys.max_width, 210.0f);
  const float min_col = width_setting(keys.min_col_width, 67.0f);
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(max_width + 2 * pad.x, FLT_MAX));
  bool open = true;
  place_new_window(1);
  if (ImGui::Begin("Key Bindings", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImFont* mono = ui->font(render::kFontMono, 13.0f);
    const auto all = tables(bindings);
    for (std::size_t t = 0; t < all.size(); ++t) {
      if (t > 0) ImGui::Separator();
      const std::string id = "key_table_" + std::to_string(t);
      float cap_width = min_col, action_width = min_col;
      for (const auto& row : all[t]) {
        if (mono) ImGui::PushFont(mono);
        cap_width = std::max(cap_width, ImGui::CalcTextSize(row.cap.c_str()).x);
        if (mono) ImGui::PopFont();
        action_width = std::max(action_width, ImGui::CalcTextSize(row.action).x);
      }
      // Within max_width the action texts wrap rather than being cut.
      const float cell = 2 * ImGui::GetStyle().CellPadding.x;
      const float table_width = std::min(max_width, cap_width + action_width + 2 * cell);
      if (ImGui::BeginTable(id.c_str(), 2, ImGuiTableFlags_RowBg, ImVec2(table_width, 0))) {
        ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthFixed, cap_width);
        ImGui::TableSetupColumn("action", ImGuiTableColumnFlags_WidthStretch);
        for (const auto& row : all[t]) {
          ImGui::TableNextRow();
          ImGui::TableSetColumnIndex(0);
          if (mono) ImGui::PushFont(mono);
          ImGui::TextUnformatted(row.cap.c_str());
          if (mono) ImGui::PopFont();
          ImGui::TableSetColumnIndex(1);
          ImGui::TextWrapped("%s", row.action);
        }
        ImGui::EndTable();
      }
    }
  }
  ImGui::End();
  keys.enabled = open;
}

framework::Plugin ui_keys_plugin() {
  return {
      "UiKeysPlugin", [](framework::App& app) {
        auto& w = app.world();
        w.init_resource<UiKeys>();
        w.init_resource<framework::TypeRegistry>().add({"vastrel_sim::ui::keys::UiKeys",
                                                        "UiKeys",
                                                        framework::TypeInfo::Kind::Struct,
                                                        {"enabled", "max_width", "min_col_width"},
                                                        "",
                                                        true});
        app.add_systems(framework::kUpdate,
                        framework::system("ui::keys::display_help_window", display_help_window));
      }};
}

}  // namespace vastrel_sim::ui::keys
