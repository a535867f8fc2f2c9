#include "interface/ui/editor/time_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "interface/ui/common/context.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/states/states.hpp"

namespace vastrel_sim::ui::editor::time_panel {

namespace {

using ::vastrel_sim::time::PhysicsTime;
using ::vastrel_sim::time::PhysicsTimeChange;
using ::vastrel_sim::time::PhysicsTimeInner;
using ::vastrel_sim::time::PhysicsTimeMode;
using ::vastrel_sim::time::SimulationRestart;
using Kind = PhysicsTimeMode::Kind;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct ControlInfo {
  ImWchar icon;
  const char* id;
  const char* tooltip;
  const char* key_hint;  // shown in italics below the tooltip
};
ControlInfo info(Control c) {
  switch (c) {
    case Control::Restart:
      return {kIconToStart, "##restart", "Restart simulation from the beginning", nullptr};
    case Control::Pause:
      return {kIconPause, "##pause", "Pause simulation", "Space"};
    case Control::Step:
      return {kIconStep, "##step", "Run one simulation step", "/"};
    case Control::Run:
      return {kIconPlay, "##run", "Run simulation with normal speed", nullptr};
    case Control::FastForward:
      return {kIconFastForward, "##fast_forward", "Fast-Forward simulation with maximum speed",
              nullptr};
  }
  return {};
}

ImU32 scaled(ImU32 c, float k) {
  auto ch = [&](int shift) {
    return static_cast<ImU32>(std::lround(float((c >> shift) & 0xFF) * k)) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

void trigger(framework::Sys& sys, const Request& r) {
  if (const auto* change = std::get_if<PhysicsTimeChange>(&r))
    sys.commands().trigger(*change);
  else
    sys.commands().trigger(SimulationRestart{});
}

// Spaces are rounded to 1/32 point; settings from the inspector are sanitised first.
float space(float v) {
  if (!std::isfinite(v) || v < 0.0f) return 0.0f;
  return std::round(std::min(v, 10000.0f) * 32.0f) / 32.0f;
}
float size_setting(float v, float fallback) {
  return std::isfinite(v) && v > 0.0f ? std::min(v, 1000.0f) : fallback;
}

}  // namespace

std::string format_clock(framework::Duration elapsed) {
  const long long ns = std::max<long long>(0, elapsed.count());
  const long long secs = ns / 1'000'000'000;
  const long long ms = (ns % 1'000'000'000) / 1'000'000;
  return fmt::format("{}:{:02}:{:02}:{:03}", secs / 3600, (secs / 60) % 60, secs % 60, ms);
}

Control current_control(const PhysicsTimeMode& mode) {
  switch (mode.kind) {
    case Kind::Paused:
      return Control::Pause;
    case Kind::OneTick:
      return Control::Step;
    case Kind::Running:
      return mode.speed == kInfinity ? Control::FastForward : Control::Run;
  }
  return Control::Pause;
}

Request control_action(Control control, const PhysicsTimeMode& mode) {
  switch (control) {
    case Control::Restart:
      return SimulationRestart{};
    case Control::Pause:
      return mode.kind == Kind::Paused ? PhysicsTimeChange::resume() : PhysicsTimeChange::pause();
    case Control::Step:
      return PhysicsTimeChange::step();
    case Control::Run:
      return mode == PhysicsTimeMode::running(1.0f) ? PhysicsTimeChange::pause()
                                                    : PhysicsTimeChange::run(1.0f);
    case Control::FastForward:
      return mode == PhysicsTimeMode::running(kInfinity) ? PhysicsTimeChange::pause()
                                                         : PhysicsTimeChange::run(kInfinity);
  }
  return PhysicsTimeChange::pause();
}

double speed_figure(const PhysicsTimeMode& mode, std::optional<double> average_rate,
                    double& previous, framework::Duration step) {
  if (mode.kind != Kind::Running) return 0.0;
  const double a = average_rate.value_or(0.0);
  const double m = std::isnan(previous) ? a : std::max(a, previous);
  previous = a;
  const double measured = m * std::chrono::duration<double>(step).count();
  const double s = mode.speed;
  const double shown = 0.95 * s < measured ? s : measured;
  return std::isfinite(shown) ? std::max(0.0, shown) : 0.0;
}

float advance_timeline(time::Timeline& timeline, float t) {
  if (!std::isfinite(timeline.span) || timeline.span <= 0.0f) timeline.span = time::Timeline{}.span;
  if (!(t < timeline.span)) timeline.span += 5.0f;
  if (t < timeline.span) return std::max(0.0f, t / timeline.span);
  return 1.0f;
}

void panel(framework::Sys& sys) {
  const auto& settings = sys.resource<time::Settings>();
  if (!settings.enabled) return;
  auto* ui = primary_context(sys);
  if (!ui) return;
  // A missing clock reads as a fresh, paused one.
  PhysicsTimeInner substitute;
  framework::Duration elapsed{0};
  const PhysicsTimeInner* clock = &substitute;
  if (const auto* t = sys.get_resource<PhysicsTime>()) {
    clock = &t->context();
    elapsed = t->elapsed();
  }
  const PhysicsTimeMode mode = clock->mode;
  const auto* state = sys.get_resource<framework::State<AppState>>();
  const bool live = state && state->current == AppState::Simulation;
  const ImU32 dark = IM_COL32(70, 70, 70, 255);

  const float info_size = size_setting(settings.info_font_size, 16.0f);
  const float icon_size = size_setting(settings.icon_font_size, 22.0f);
  const float line_height = size_setting(settings.line_height, 15.0f);
  const float height = size_setting(settings.height, 20.0f);

  const ScreenRect free = remaining_space();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(
      ImVec2(free.min.x, std::min(display.y, free.max.y + space(settings.margin_top))),
      ImGuiCond_Always, ImVec2(0.0f, 1.0f));
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoCollapse;
  ImGui::Begin("time controls", nullptr, kFlags);
  const float content_width = std::max(
      40.0f, free.max.x - ImGui::GetCursorScreenPos().x - ImGui::GetStyle().WindowPadding.x);
  ImGui::Dummy(ImVec2(0.0f, height + 5.0f));
  ImGui::SameLine(0.0f, 0.0f);
  const float row_top = ImGui::GetCursorPosY();
  auto centre = [&](float item_height) {
    ImGui::SetCursorPosY(row_top + std::max(0.0f, (height + 5.0f - item_height) * 0.5f));
  };
  auto info_text = [&](const std::string& text, bool greyed) {
    ImFont* f = ui->font(render::kFontSans, info_size);
    if (f) ImGui::PushFont(f);
    centre(ImGui::GetTextLineHeight() * (f ? info_size / f->FontSize : 1.0f));
    if (greyed) ImGui::PushStyleColor(ImGuiCol_Text, dark);
    if (f) ImGui::SetWindowFontScale(info_size / f->FontSize);
    ImGui::TextUnformatted(text.c_str());
    if (f) ImGui::SetWindowFontScale(1.0f);
    if (greyed) ImGui::PopStyleColor();
    if (f) ImGui::PopFont();
  };

  centre(ImGui::GetTextLineHeight());
  ImGui::TextUnformatted("Simulated time:");
  ImGui::SameLine();
  info_text(format_clock(elapsed), !live);

  // The five controls.
  const Control current = current_control(mode);
  auto& layout = sys.world().init_resource<PanelLayout>();
  const auto& bindings = sys.resource<key_bindings::KeyBindings>();
  const auto* input = sys.get_resource<framework::Input>();
  ImFont* icon_font = ui->font(kIconFamily, icon_size);
  std::vector<Request> requests;
  ImGui::SameLine(0.0f, space(settings.spacing_before));
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    const Control c = kControls[i];
    const ControlInfo ci = info(c);
    if (i > 0) ImGui::SameLine(0.0f, space(settings.spacing));
    ImU32 color = IM_COL32(150, 150, 150, 255);
    if (c == current) {
      color = c == Control::Pause ? IM_COL32(255, 128, 128, 255) : IM_COL32(128, 255, 128, 255);
      if (clock->waiting && (c == Control::Run || c == Control::FastForward))
        color = IM_COL32(255, 225, 128, 255);
    }
    centre(std::max(line_height, icon_size));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 box(icon_size, std::max(line_height, icon_size));
    bool clicked = false, hovered = false, held = false;
    if (live) {
      clicked = ImGui::InvisibleButton(ci.id, box);
      hovered = ImGui::IsItemHovered();
      held = ImGui::IsItemActive();
    } else {
      ImGui::Dummy(box);
      hovered = ImGui::IsItemHovered();
    }
    layout.controls[i] = {at.x, at.y, box.x, box.y};
    const ImU32 drawn = !live ? dark : held ? color : scaled(color, hovered ? 0.9f : 0.7f);
    const std::string glyph = utf8(ci.icon);
    ImGui::GetWindowDrawList()->AddText(icon_font ? icon_font : ImGui::GetFont(), icon_size, at,
                                        drawn, glyph.c_str());
    if (hovered) {
      // Above the control, so that it never hides the speed figure beside the controls.
      ImGui::SetNextWindowPos(ImVec2(at.x, at.y - 6.0f), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(ci.tooltip);
      if (ci.key_hint) {
        ImFont* italic = ui->font(render::kFontSansOblique, 13.0f);
        if (italic) ImGui::PushFont(italic);
        ImGui::TextUnformatted(ci.key_hint);
        if (italic) ImGui::PopFont();
      }
      ImGui::EndTooltip();
    }
    if (clicked) requests.push_back(control_action(c, mode));
  }
  // The keys act in every state, as if their control was activated.
  if (input && !text_field_has_keyboard(sys))
    for (const auto& change : key_bindings::time_key_requests(*input, bindings, mode))
      requests.push_back(change);
  for (const auto& r : requests) trigger(sys, r);

  // Achieved speed.
  auto& previous = sys.local<double>();
  const auto* diagnostics = sys.get_resource<framework::Diagnostics>();
  const double figure =
      speed_figure(mode, diagnostics ? diagnostics->average("physics/fps") : std::nullopt, previous,
                   clock->timestep);
  ImGui::SameLine(0.0f, space(settings.spacing_after));
  info_text(fmt::format("{:.2f}x", figure), !live);
  {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    layout.speed = {a.x, a.y, b.x - a.x, b.y - a.y};
  }

  ImGui::SameLine(0.0f, 6.0f);
  centre(height);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0.0f, 6.0f);

  // Timeline.
  auto& timeline = sys.resource<time::Timeline>();
  const float t =
      float(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 1000.0f;
  centre(height);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width =
      std::max(1.0f, content_width - (origin.x - (free.min.x + ImGui::GetStyle().WindowPadding.x)));
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + height),
                      IM_COL32(60, 60, 128, 120));
  const float fraction = advance_timeline(timeline, t);
  const float marker = origin.x + fraction * width;
  layout.timeline = {origin.x, origin.y, width, height};
  layout.marker_x = marker;
  draw->AddRectFilled(ImVec2(marker - 2.0f, origin.y), ImVec2(marker + 2.0f, origin.y + height),
                      IM_COL32(0, 255, 0, 255));
  ImFont* mono = ui->font(render::kFontMono, 10.0f);
  // Each label starts just right of where the marker stands at its time, so that the marker at
  // rest on the timeline's left edge does not cover "0.0".
  constexpr float kLabelInset = 4.0f;
  for (int i = 0; i < 5; ++i) {
    const std::string label = fmt::format("{:.1f}", float(i) * timeline.span / 5.0f);
    ImFont* f = mono ? mono : ImGui::GetFont();
    const ImVec2 size = f->CalcTextSizeA(10.0f, 10000.0f, 0.0f, label.c_str());
    const float x = origin.x + width * float(i) / 5.0f + kLabelInset;
    draw->AddText(f, 10.0f, ImVec2(x, origin.y + height * 0.5f - size.y),
                  IM_COL32(255, 255, 255, 255), label.c_str());
  }
  // The window sizes itself to its content: the strip it stands in is as high as it is, so
  // that no empty band shows above it.
  const float window_height = ImGui::GetWindowSize().y;
  ImGui::End();

  // The strip the time window stands in, so that later panels leave it free.
  PanelOptions bottom;
  bottom.default_size = bottom.min_size = bottom.max_size = std::max(1.0f, window_height);
  begin_panel("time_panel_bottom", PanelSide::Bottom, bottom);
  end_panel();
}

}  // namespace vastrel_sim::ui::editor::time_panel
