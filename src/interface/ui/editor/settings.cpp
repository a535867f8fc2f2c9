#include "interface/ui/editor/settings.hpp"

#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "framework/log.hpp"
#include "interface/editor/crumbs.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/billboards.hpp"
#include "interface/ui/editor/proximity_overlay.hpp"
#include "interface/ui/editor/right_panel.hpp"
#include "interface/ui/editor/world_inspector.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/drone/export.hpp"
#include "world/depth_camera/depth_camera.hpp"

namespace vastrel_sim::ui::editor {
namespace {

auto log() { return framework::logger("vastrel_sim::ui::editor::settings"); }

ron::Value point(const Vec2f& p) {
  return ron::Value::record({{"x", ron::Value::of_f32(p.x)}, {"y", ron::Value::of_f32(p.y)}},
                            "Pos2");
}

std::optional<Vec2f> read_point(ron::RecordReader& parent, std::string_view name) {
  auto r = parent.record(name, "struct Pos2");
  if (!r) return std::nullopt;
  const auto x = r->f32("x");
  const auto y = r->f32("y");
  if (!r->finish()) {
    parent.take_error(*r);
    return std::nullopt;
  }
  return Vec2f{*x, *y};
}

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// The optional `flight_record`: absent, None, Some("path") or a bare "path".
std::expected<std::optional<std::string>, std::string> read_flight_record(const ron::Value& v) {
  const ron::Value* found = nullptr;
  for (const auto& f : v.fields) {
    if (f.name != "flight_record") continue;
    if (found) return std::unexpected(std::string("duplicate field `flight_record`"));
    found = &f.value;
  }
  if (!found) return std::optional<std::string>{};
  const ron::Value* text = found;
  if (found->kind == ron::Value::Kind::Option) {
    if (found->items.empty()) return std::optional<std::string>{};
    text = &found->items.front();
  }
  if (text->kind != ron::Value::Kind::String)
    return std::unexpected(
        fmt::format("invalid type: {}, expected an optional string for "
                    "`flight_record`",
                    text->describe()));
  return std::optional<std::string>{text->text};
}

}  // namespace

ron::Value settings_to_ron(const EditorSettings& s) {
  ron::Value v = ron::Value::record(
      {{"show_toasts", ron::Value::of_bool(s.show_toasts)},
       {"console_rect",
        ron::Value::record({{"min", point(s.console_rect.min)}, {"max", point(s.console_rect.max)}},
                           "Rect")},
       {"show_right_panel", ron::Value::of_bool(s.show_right_panel)},
       {"ui_opacity", ron::Value::of_f32(s.ui_opacity)}},
      "EditorSettings");
  if (s.flight_record)
    v.fields.push_back(
        {"flight_record", ron::Value::some(ron::Value::of_string(*s.flight_record))});
  return v;
}

std::expected<EditorSettings, std::string> settings_from_ron(const ron::Value& v) {
  ron::RecordReader r(v, "struct EditorSettings");
  EditorSettings s;
  const auto toasts = r.boolean("show_toasts");
  std::optional<Vec2f> min, max;
  if (auto rect = r.record("console_rect", "struct Rect")) {
    min = read_point(*rect, "min");
    max = read_point(*rect, "max");
    if (!rect->finish()) r.take_error(*rect);
  }
  const auto panel = r.boolean("show_right_panel");
  const auto opacity = r.f32("ui_opacity");
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  auto record = read_flight_record(v);
  if (!record) return std::unexpected(record.error());
  s.flight_record = std::move(*record);
  s.show_toasts = *toasts;
  s.console_rect = {*min, *max};
  s.show_right_panel = *panel;
  s.ui_opacity = *opacity;
  return s;
}

float sanitise_number(float v, float lo, float hi, float fallback) {
  if (std::isnan(v)) return fallback;
  return std::clamp(v, lo, hi);
}

void sanitise(EditorSettings& s) {
  const EditorSettings d;
  s.ui_opacity = sanitise_number(s.ui_opacity, 0.0f, 1.0f, d.ui_opacity);
  auto& r = s.console_rect;
  r.min.x = finite_or(r.min.x, d.console_rect.min.x);
  r.min.y = finite_or(r.min.y, d.console_rect.min.y);
  r.max.x = finite_or(r.max.x, d.console_rect.max.x);
  r.max.y = finite_or(r.max.y, d.console_rect.max.y);
}

std::filesystem::path asset_base_folder() {
  // A development setting may name another folder (tests keep their files apart with it).
  if (const char* base = std::getenv("VASTREL_ASSET_BASE"); base && *base) return base;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path settings_path(const std::filesystem::path& base) {
  // The folder is followed, the file is not: a file that must be set aside is the link named
  // here, never what a link points at (a device, another program's file).
  const auto folder = base / kSettingsFolder;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  return (ec ? folder : canonical) / kSettingsFile;
}

PersistentEditorSettings load_editor_settings(const std::filesystem::path& path) {
  return PersistentEditorSettings::load(kSettingsName, path, persistent::Format::RonCompact,
                                        EditorSettings{}, {settings_to_ron, settings_from_ron},
                                        sanitise);
}

std::array<std::uint8_t, 4> window_fill(float opacity) {
  // The dark theme's window fill: opaque grey 27, premultiplied.
  constexpr float kFill[4] = {27, 27, 27, 255};
  std::array<std::uint8_t, 4> out{};
  const float o = sanitise_number(opacity, 0.0f, 1.0f, 1.0f);
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<std::uint8_t>(std::clamp(kFill[i] * o + 0.5f, 0.0f, 255.0f));
  return out;
}

void persist_states(PersistentEditorSettings& settings, PersistState& state) {
  if (settings.get() == state.last) return;
  state.last = settings.get();
  if (auto saved = settings.persist(); !saved)
    log()->error("failed to save editor settings: {}; trying again at the next change",
                 saved.error());
}

framework::SystemConfig setup_system(std::filesystem::path base) {
  return framework::system("vastrel_sim::ui::editor::setup", [base](framework::Sys& sys) {
    auto settings = load_editor_settings(settings_path(base.empty() ? asset_base_folder() : base));
    auto notices = settings.take_notices();
    sys.commands().insert_resource(std::move(settings));
    if (notices.empty()) return;
    if (auto* toasts = sys.get_resource<Toasts>())
      for (auto& n : notices) toasts->warning(std::move(n));
  });
}

framework::SystemConfig set_visuals_system() {
  return framework::system("EditorSettings::set_visuals", [](framework::Sys& sys) {
    if (!ui::primary_context(sys)) return;
    auto* settings = sys.get_resource<PersistentEditorSettings>();
    if (!settings) return;
    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::StyleColorsDark(&style);
    const auto fill = window_fill(settings->get().ui_opacity);
    // ImGui blends straight alpha: undo the premultiplication of the fill.
    const float a = fill[3] / 255.0f;
    const auto channel = [&](std::uint8_t c) { return a > 0 ? std::min(1.0f, c / 255.0f / a) : 0; };
    style.Colors[ImGuiCol_WindowBg] =
        ImVec4(channel(fill[0]), channel(fill[1]), channel(fill[2]), a);
  });
}

framework::SystemConfig persist_states_system() {
  return framework::system("persist_states", [](framework::Sys& sys) {
    auto* settings = sys.get_resource<PersistentEditorSettings>();
    if (settings) persist_states(*settings, sys.local<PersistState>());
  });
}

void crumb_settings_editor(float& duration, float& sample_rate, bool& show_trail) {
  const auto drag = [](const char* label, float& value) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
    value = sanitise_number(value, 0.0f, FLT_MAX, 0.0f);
    ImGui::PushID(label);
    ImGui::SetNextItemWidth(80);
    if (ImGui::DragFloat("##drag", &value, 0.05f, 0.0f, FLT_MAX, "%.2f",
                         ImGuiSliderFlags_AlwaysClamp))
      value = sanitise_number(value, 0.0f, FLT_MAX, 0.0f);
    ImGui::PopID();
  };
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted("Show trail");
  ImGui::TableNextColumn();
  ImGui::Checkbox("##show_trail", &show_trail);
  drag("Sample rate", sample_rate);
  drag("Duration", duration);
}

namespace {

// The main view: the first camera that follows the active vehicle.
std::optional<framework::Entity> main_view_camera(framework::World& world) {
  std::optional<framework::Entity> first;
  framework::Query<const camera::FollowCamera, const render::Camera>(world, 0, world.change_tick())
      .each([&](framework::Entity e, const camera::FollowCamera&, const render::Camera&) {
        if (!first) first = e;
      });
  return first;
}

struct SettingsWindowState {
  std::string export_path = "data_export.csv";
  std::optional<std::string> export_error;
};

void heading(framework::Sys& sys, const char* text, const char* tooltip) {
  // Strong text: the bold face at the default size.
  ImFont* strong = ui::font(sys, render::kFontSansBold, 13.0f);
  if (strong) ImGui::PushFont(strong);
  ImGui::TextUnformatted(text);
  if (strong) ImGui::PopFont();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
  ImGui::Separator();
}

bool begin_grid(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.5f, 1.0f));
  const bool open = ImGui::BeginTable(id, 3, ImGuiTableFlags_SizingFixedFit);
  if (!open) ImGui::PopStyleVar();
  return open;
}

void settings_window(framework::Sys& sys) {
  auto& show = sys.world().init_resource<ShowSettings>();
  if (!show.value || !ui::primary_context(sys)) return;
  auto& local = sys.local<SettingsWindowState>();
  bool open = true;
  ImGui::SetNextWindowSizeConstraints(ImVec2(250, 0), ImVec2(FLT_MAX, FLT_MAX));
  ui::place_new_window(0);
  if (ImGui::Begin("Settings", &open,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar)) {
    heading(sys, "Tools", "UI panels and tools");
    if (auto* settings = sys.get_resource<PersistentEditorSettings>()) {
      EditorSettings& s = settings->get_mut();
      ImGui::Checkbox("Show Editor Panel", &s.show_right_panel);
      ImGui::Checkbox("Show Notifications", &s.show_toasts);
    }
    if (auto* overlay = sys.get_resource<proximity_overlay::ProximityOverlay>())
      ImGui::Checkbox("Show Closest Objects", &overlay->enabled);
    if (auto depth = depth_view(sys.world()); depth && ImGui::Checkbox("Depth Camera", &*depth))
      set_depth_view(sys.world(), *depth);
    ImGui::Dummy(ImVec2(0, 32));
    heading(sys, "Trajectories", "Trajectory traces sent by active agents");
    if (auto* crumbs = sys.get_resource<::editor::crumbs::CrumbSettings>()) {
      if (begin_grid("trajectories")) {
        crumb_settings_editor(crumbs->duration, crumbs->sample_rate, crumbs->show_trail);
        ImGui::EndTable();
        ImGui::PopStyleVar();
      }
    }
    ImGui::Dummy(ImVec2(0, 32));
    heading(sys, "Export", "Export data to file");
    const bool recording = sys.get_resource<drone::export_::DataExport>() != nullptr;
    ImGui::SetNextItemWidth(250);
    ui::input_text("##export_path", nullptr, local.export_path, ImVec2(0, 0),
                   recording ? ImGuiInputTextFlags_ReadOnly : 0);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Path to file to export data to");
    if (local.export_error)
      ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", local.export_error->c_str());
    if (recording) {
      if (ImGui::Button("stop recording")) stop_recording(sys, local.export_error);
    } else if (ImGui::Button("start recording")) {
      start_recording(sys, local.export_path, local.export_error);
    }
  }
  ImGui::End();
  if (!open) show.value = false;
}

}  // namespace

std::optional<bool> depth_view(framework::World& world) {
  const auto cam = main_view_camera(world);
  if (!cam) return std::nullopt;
  return world.get<render::Camera>(*cam)->layers == depth_camera::kDepthLayers;
}

void set_depth_view(framework::World& world, bool on) {
  if (const auto cam = main_view_camera(world))
    world.get_mut<render::Camera>(*cam)->layers =
        on ? depth_camera::kDepthLayers : render::kDefaultLayers;
}

void start_recording(framework::Sys& sys, const std::string& path,
                     std::optional<std::string>& error) {
  auto created = drone::export_::create_data_export(path);
  if (!created) {
    error = created.error();
    log()->error("Failed to create file: {}", created.error());
    return;
  }
  error.reset();
  // The record owns its file and cannot be copied; the command queue holds copyable work.
  auto record = std::make_shared<drone::export_::DataExport>(std::move(*created));
  sys.commands().add([record](framework::World& w) { w.insert_resource(std::move(*record)); });
}

void stop_recording(framework::Sys& sys, std::optional<std::string>& error) {
  error.reset();
  sys.commands().remove_resource<drone::export_::DataExport>();
}

namespace {
// Headless start-up: the settings, then the flight record they name, as the Settings window's
// "start recording" starts it.
void headless_setup(framework::Sys& sys, const std::filesystem::path& base) {
  auto settings = load_editor_settings(settings_path(base.empty() ? asset_base_folder() : base));
  for (auto& notice : settings.take_notices()) log()->warn("{}", notice);
  const auto record = settings.get().flight_record;
  sys.commands().insert_resource(std::move(settings));
  if (!record) return;
  std::optional<std::string> error;
  start_recording(sys, *record, error);
  if (!error) log()->info("writing the flight record to {}", *record);
}
}  // namespace

framework::Plugin headless_settings_plugin(std::filesystem::path base) {
  return {"HeadlessSettingsPlugin", [base](framework::App& app) {
            // A queue put in by a caller still hears of fatal events.
            add_fatal_event_toasts(app.world());
            app.add_systems(
                framework::kStartup,
                framework::system("vastrel_sim::ui::editor::headless_setup",
                                  [base](framework::Sys& sys) { headless_setup(sys, base); }));
          }};
}

framework::SystemConfig settings_ui_system() {
  return framework::system("vastrel_sim::ui::editor::settings_ui", settings_window);
}

void add_settings_systems(framework::App& app, std::filesystem::path base) {
  using framework::system;
  app.add_systems(framework::kStartup, setup_system(std::move(base)));
  app.add_systems(framework::kPreUpdate, set_visuals_system());
  auto& update = app.world().schedule(framework::kUpdate);
  update.add_set_condition(std::string(kToastsSet),
                           framework::resource_matches<PersistentEditorSettings>(
                               [](const auto& s) { return s.get().show_toasts; }));
  update.add_set_condition(std::string(kRightPanelSet),
                           framework::resource_matches<PersistentEditorSettings>(
                               [](const auto& s) { return s.get().show_right_panel; }));
  app.add_systems(framework::kUpdate, settings_ui_system().in_set(std::string(kSettingsSet)));
  app.add_systems(framework::kUpdate, right_panel::ui_system().in_set(std::string(kRightPanelSet)));
  // The world inspector floats above the panels.
  app.add_systems(framework::kUpdate,
                  world_inspector::ui_system().after_label(std::string(kRightPanelSet)));
  app.add_chain(framework::kPreUpdate,
                {system("ui::editor::billboards_agentid", billboards::billboards_agentid)
                     .before_label("run_physics_schedule"),
                 system("ui::editor::billboards_alt_position", billboards::billboards_alt_position)
                     .before_label("run_physics_schedule")});
  app.add_systems(framework::kLast,
                  persist_states_system().run_if(framework::on_timer(std::chrono::seconds(1))));
}

void register_settings_types(framework::World& world) {
  framework::register_reflected<ShowSettings>(world, true);
}

}  // namespace vastrel_sim::ui::editor
