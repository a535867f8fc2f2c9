#pragma once
// The editor's persisted view settings (the file "editor-configs/editor-settings.ron"), the
// systems that load, apply and save them, and the Settings window.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/framework.hpp"
#include "framework/reflect_value.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "platform/common/persistent.hpp"

namespace vastrel_sim::ui::editor {

struct Vec2f {
  float x = 0, y = 0;
  friend bool operator==(const Vec2f&, const Vec2f&) = default;
};
struct Rect {
  Vec2f min, max;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct EditorSettings {
  bool show_toasts = true;
  Rect console_rect{{100, 100}, {500, 300}};
  bool show_right_panel = true;
  float ui_opacity = 1.0f;
  // Optional: the flight-record file a headless run starts writing at once (a path relative
  // to the working directory); written to the file only when set.
  std::optional<std::string> flight_record;
  friend bool operator==(const EditorSettings&, const EditorSettings&) = default;
};

using PersistentEditorSettings = persistent::Persistent<EditorSettings>;

inline constexpr const char* kSettingsName = "editor-settings";
inline constexpr const char* kSettingsFolder = "editor-configs";
inline constexpr const char* kSettingsFile = "editor-settings.ron";

ron::Value settings_to_ron(const EditorSettings& s);
std::expected<EditorSettings, std::string> settings_from_ron(const ron::Value& v);
// Mends values that would misbehave when used: NaN or infinite numbers, opacity outside 0..1.
void sanitise(EditorSettings& s);
// A drag field's number: NaN becomes `fallback`, the rest is clamped into [lo, hi].
float sanitise_number(float v, float lo, float hi, float fallback);

// The folder that holds the program file, or the folder named by the development setting
// VASTREL_ASSET_BASE.
std::filesystem::path asset_base_folder();
// "<base>/editor-configs/editor-settings.ron", its folder canonical when it exists.
std::filesystem::path settings_path(const std::filesystem::path& base);
// Loads (or creates) the settings file; never fails: problems are logged, notices kept.
PersistentEditorSettings load_editor_settings(const std::filesystem::path& path);

// The window background of the dark theme scaled by `opacity` (premultiplied RGBA bytes).
std::array<std::uint8_t, 4> window_fill(float opacity);

// Last-schedule saver: writes the record when it differs from the last one seen. A failed write
// is logged and tried again at the next change.
struct PersistState {
  EditorSettings last{};
};
void persist_states(PersistentEditorSettings& settings, PersistState& state);

// Systems (the user-interface plug-in schedules them).
// Start-up: inserts the persisted settings, loaded from `base` (the asset base folder when
// empty). Notices of set-aside files go to the notifications.
framework::SystemConfig setup_system(std::filesystem::path base = {});
framework::SystemConfig set_visuals_system();
framework::SystemConfig persist_states_system();
framework::SystemConfig settings_ui_system();

// The trail settings rows ("Show trail", "Sample rate", "Duration") of a three-column grid
// already begun; the numbers are kept between 0 and the largest float.
void crumb_settings_editor(float& duration, float& sample_rate, bool& show_trail);

// The "Depth Camera" switch: whether the main view shows only the depth cameras' layer (none
// without a follow camera), and setting it (layer 1 only, or back to layer 0 only).
std::optional<bool> depth_view(framework::World& world);
void set_depth_view(framework::World& world, bool on);

// The recording buttons of the Settings window: start creates the flight record (or keeps the
// error text and logs it); stop removes it, which writes out its rows and closes the file.
void start_recording(framework::Sys& sys, const std::string& path,
                     std::optional<std::string>& error);
void stop_recording(framework::Sys& sys, std::optional<std::string>& error);

// Headless runs: the settings file is read at start-up as in a windowed run (from `base`, the
// asset base folder when empty), and its `flight_record` starts the flight record. A record
// that cannot be created is logged and the run goes on.
framework::Plugin headless_settings_plugin(std::filesystem::path base = {});

// Registers ShowSettings for reflection.
void register_settings_types(framework::World& world);

// Schedules the editor settings' systems (load at start-up, opacity each frame, saving about
// once a second), the Settings window and the right panel in their sets with the settings'
// conditions, and the billboards before the physics step.
void add_settings_systems(framework::App& app, std::filesystem::path base = {});

}  // namespace vastrel_sim::ui::editor

template <>
struct framework::Reflect<vastrel_sim::ui::editor::ShowSettings> {
  static constexpr std::string_view path = "vastrel_sim::ui::editor::ShowSettings";
  static constexpr std::string_view short_name = "ShowSettings";
  static constexpr bool tuple_struct = true;
  static constexpr auto members =
      std::make_tuple(member("0", &vastrel_sim::ui::editor::ShowSettings::value));
};
