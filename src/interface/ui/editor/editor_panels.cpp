#include "interface/ui/editor/editor_panels.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "interface/editor/place.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/footer.hpp"
#include "interface/ui/editor/header.hpp"
#include "interface/ui/editor/proximity_overlay.hpp"
#include "interface/ui/editor/right_panel.hpp"
#include "interface/ui/editor/settings.hpp"
#include "interface/ui/editor/time.hpp"
#include "interface/ui/editor/time_panel.hpp"
#include "platform/states/states.hpp"
#include "vehicles/drone/events.hpp"

namespace vastrel_sim::ui::editor {

namespace {

// How a notification of each kind looks: colour, the mark in its round icon, its label.
struct KindLook {
  ImVec4 color;
  const char* mark;
  const char* label;
};

KindLook kind_look(ToastKind kind) {
  switch (kind) {
    case ToastKind::Info:
      return {{0.55f, 0.75f, 1.0f, 1.0f}, "i", "Info"};
    case ToastKind::Warning:
      return {{1.0f, 0.8f, 0.3f, 1.0f}, "!", "Warning"};
    case ToastKind::Error:
      return {{1.0f, 0.4f, 0.4f, 1.0f}, "x", "Error"};
    case ToastKind::Success:
      return {{0.45f, 0.9f, 0.45f, 1.0f}, "+", "Success"};
  }
  return {{1, 1, 1, 1}, "", ""};
}

// A filled circle in the kind's colour with its mark, one line high.
void draw_kind_icon(const KindLook& look) {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 centre(p.x + size / 2, p.y + size / 2);
  auto* list = ImGui::GetWindowDrawList();
  list->AddCircleFilled(centre, size / 2, ImGui::GetColorU32(look.color));
  const ImVec2 text = ImGui::CalcTextSize(look.mark);
  list->AddText(ImVec2(centre.x - text.x / 2, centre.y - text.y / 2), IM_COL32(20, 20, 20, 255),
                look.mark);
  ImGui::Dummy(ImVec2(size, size));
}

// Processor and memory use in percent, as "system/cpu_usage" and "system/mem_usage".
struct CpuSample {
  unsigned long long busy = 0, total = 0;
};
std::optional<CpuSample> read_cpu() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  CpuSample s;
  for (int i = 0; i < 8; ++i) {
    unsigned long long v = 0;
    if (!(in >> v)) break;
    s.total += v;
    if (i != 3 && i != 4) s.busy += v;  // idle and iowait
  }
  return s;
}
std::optional<double> read_memory_percent() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  double total = 0, available = -1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double kb = 0;
    fields >> key >> kb;
    if (key == "MemTotal:") total = kb;
    if (key == "MemAvailable:") available = kb;
  }
  if (total <= 0 || available < 0) return std::nullopt;
  return 100.0 * (total - available) / total;
}

framework::Plugin system_information_diagnostics_plugin() {
  return {"SystemInformationDiagnosticsPlugin", [](framework::App& app) {
            auto& d = app.world().init_resource<framework::Diagnostics>();
            d.add("system/cpu_usage");
            d.add("system/mem_usage");
            app.add_systems(
                framework::kLast,
                framework::system("ui::editor::system_information_diagnostics",
                                  [](framework::Sys& sys) {
                                    auto& last = sys.local<CpuSample>();
                                    auto& diagnostics = sys.resource<framework::Diagnostics>();
                                    if (auto now = read_cpu()) {
                                      if (last.total && now->total > last.total)
                                        diagnostics.measure("system/cpu_usage",
                                                            100.0 * double(now->busy - last.busy) /
                                                                double(now->total - last.total));
                                      last = *now;
                                    }
                                    if (auto mem = read_memory_percent())
                                      diagnostics.measure("system/mem_usage", *mem);
                                  })
                    .run_if(framework::on_timer(std::chrono::seconds(1))));
          }};
}

void register_type(framework::App& app, std::string path, std::string short_name,
                   std::vector<std::string> fields) {
  app.world().init_resource<framework::TypeRegistry>().add({std::move(path), std::move(short_name),
                                                            framework::TypeInfo::Kind::Struct,
                                                            std::move(fields), "", true});
}

}  // namespace

void Toasts::add(Toast toast) {
  // Sizes and times from outside are sanitised so that nothing stays forever or draws oddly.
  if (!std::isfinite(toast.options.ttl_secs) || toast.options.ttl_secs < 0.0f)
    toast.options.ttl_secs = ToastOptions{}.ttl_secs;
  added_.push_back(std::move(toast));
}

void Toasts::advance(float delta_secs) {
  if (!std::isfinite(delta_secs) || delta_secs < 0.0f) delta_secs = 0.0f;
  for (auto& t : added_) {
    const float ttl = t.options.ttl_secs;
    shown_.push_back({std::move(t), ttl, next_id_++});
  }
  added_.clear();
  for (auto& s : shown_) s.remaining -= delta_secs;
  std::erase_if(shown_, [](const Shown& s) { return s.remaining <= 0.0f; });
}

void Toasts::draw() const {
  // From the bottom-right corner of the 3-D view rather than of the screen, so that they never
  // cover the right panel; the offset from the screen's bottom holds while the view reaches it.
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ScreenRect view = view_space();
  const float right = std::min(display.x, view.max.x) - offset_x;
  float bottom = std::min(display.y - offset_y, view.max.y - 4.0f);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;
  for (const auto& s : shown_) {
    const std::string id = "##toast" + std::to_string(s.id);
    ImGui::SetNextWindowPos(ImVec2(right, bottom), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
    ImGui::SetNextWindowBgAlpha(0.9f);
    ImGui::Begin(id.c_str(), nullptr, kFlags);
    const KindLook look = kind_look(s.toast.kind);
    draw_kind_icon(look);
    ImGui::SameLine();
    ImGui::TextColored(look.color, "%s", look.label);
    ImGui::SameLine();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320.0f);
    ImGui::TextUnformatted(s.toast.text.c_str());
    ImGui::PopTextWrapPos();
    if (s.toast.options.show_progress && s.toast.options.ttl_secs > 0.0f) {
      const float left = std::clamp(s.remaining / s.toast.options.ttl_secs, 0.0f, 1.0f);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      const float w = std::max(ImGui::GetContentRegionAvail().x, 40.0f);
      ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + w * left, p.y + 2.0f),
                                                ImGui::GetColorU32(look.color));
      ImGui::Dummy(ImVec2(w, 2.0f));
    }
    bottom -= ImGui::GetWindowHeight() + 4.0f;
    ImGui::End();
  }
}

void forward_error_toasts(framework::Sys& sys) {
  auto* toasts = sys.get_resource<Toasts>();
  sys.read_events<::editor::ErrorToast>([&](const ::editor::ErrorToast& e) {
    if (toasts) toasts->add({ToastKind::Error, e.text, {e.seconds, true}});
  });
}

void add_fatal_event_toasts(framework::World& world) {
  world.init_resource<drone::events::FatalEventHooks>().notify = [](framework::World& w,
                                                                    const std::string& message) {
    if (auto* toasts = w.get_resource<Toasts>())
      toasts->add({ToastKind::Error, message, {5.0f, true}});
  };
}

void Toasts::ui(framework::Sys& sys) {
  if (!primary_context(sys)) return;
  auto& toasts = sys.resource<Toasts>();
  toasts.advance(ImGui::GetIO().DeltaTime);
  toasts.draw();
}

framework::Plugin ui_plugin() {
  return {
      "ui_plugin", [](framework::App& app) {
        auto& w = app.world();
        app.add_plugin(proximity_overlay::proximity_overlay_plugin());
        right_panel::register_types(w);
        w.init_resource<right_panel::Tab>();
        if (!app.has_plugin("SystemInformationDiagnosticsPlugin"))
          app.add_plugin(system_information_diagnostics_plugin());
        register_settings_types(w);
        proximity_overlay::register_ui_settings_records(w);
        register_type(app, "vastrel_sim::ui::editor::time_panel::time::Settings", "Settings",
                      {"enabled", "margin_top", "icon_font_size", "info_font_size", "line_height",
                       "spacing", "spacing_before", "spacing_after", "height"});
        register_type(app, "vastrel_sim::ui::editor::header::Settings", "Settings", {"checked"});
        register_type(app, "vastrel_sim::ui::editor::footer::Settings", "Settings", {"height"});
        w.init_resource<ShowSettings>();
        w.init_resource<time_panel::time::Settings>();
        w.init_resource<header::Settings>();
        w.init_resource<footer::Settings>();
        w.init_resource<time_panel::time::Timeline>();
        w.init_resource<header::LinkOpener>();
        w.insert_resource(Toasts{});
        add_fatal_event_toasts(w);
        // The editor's refusals reach the queue whether or not notifications are shown now.
        app.add_event<::editor::ErrorToast>();
        app.add_systems(framework::kUpdate,
                        framework::system("ui::editor::forward_error_toasts", forward_error_toasts)
                            .before_label(std::string(kToastsSet)));

        auto& update = w.schedule(framework::kUpdate);
        const std::vector<std::string> chain{std::string(kHeaderSet), std::string(kTimePanelSet),
                                             std::string(kSettingsSet), std::string(kToastsSet),
                                             std::string(kRightPanelSet)};
        update.chain_sets(chain);
        const auto not_citygen = !framework::in_state(AppState::CityGen);
        update.add_set_condition(std::string(kTimePanelSet), not_citygen);
        update.add_set_condition(std::string(kSettingsSet),
                                 framework::resource_matches<ShowSettings>(
                                     [](const ShowSettings& s) { return s.value; }));
        update.add_set_condition(std::string(kRightPanelSet), not_citygen);
        app.add_systems(framework::kUpdate, framework::system("ui::editor::header::ui", header::ui)
                                                .in_set(std::string(kHeaderSet)));
        app.add_systems(framework::kUpdate,
                        framework::system("ui::editor::time_panel::panel", time_panel::panel)
                            .in_set(std::string(kTimePanelSet)));
        app.add_systems(
            framework::kUpdate,
            framework::system("Toasts::ui", Toasts::ui).in_set(std::string(kToastsSet)));
        add_settings_systems(app);
      }};
}

}  // namespace vastrel_sim::ui::editor
