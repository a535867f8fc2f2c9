#pragma once
// The editor's interface: which panels and windows exist, their drawing order in a frame and
// when each is drawn; and the notification queue `Toasts`.
//
// The per-frame chain (schedule Update) is five system sets run one after another:
//   kHeaderSet      header bar                        always
//   kTimePanelSet   time panel                        AppState is not CityGen
//   kSettingsSet    Settings window                   ShowSettings is true
//   kToastsSet      notifications                     (+ condition added by the settings module)
//   kRightPanelSet  right panel                       AppState is not CityGen (+ settings)
// A module adds its drawing system to its set and may add conditions to the set:
//   app.add_systems(framework::kUpdate, framework::system("...", f).in_set(std::string(kSet)));
//   app.world().schedule(framework::kUpdate).add_set_condition(std::string(kSet), condition);
// Panels claim screen space in this order (ui::begin_panel), so the header bar takes its strip
// first and the right panel the room left beside it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace vastrel_sim::ui::editor {

inline constexpr std::string_view kHeaderSet = "ui::editor::HeaderSet";
inline constexpr std::string_view kTimePanelSet = "ui::editor::TimePanelSet";
inline constexpr std::string_view kSettingsSet = "ui::editor::SettingsSet";
inline constexpr std::string_view kToastsSet = "ui::editor::ToastsSet";
inline constexpr std::string_view kRightPanelSet = "ui::editor::RightPanelSet";

// Whether the Settings window is open; never persisted, closed at start.
struct ShowSettings {
  bool value = false;
};

enum class ToastKind : std::uint8_t { Info, Warning, Error, Success };
struct ToastOptions {
  float ttl_secs = 4.0f;  // time shown
  bool show_progress = true;
};
struct Toast {
  ToastKind kind = ToastKind::Info;
  std::string text;
  ToastOptions options;
};

// The notification queue. Any system adds to it; the notifications are shown from the next run
// of `Toasts::ui` on, stacked from the bottom-right corner upwards, and their time runs down only
// while they are shown.
class Toasts {
 public:
  // Placement: from the bottom-right corner, this far in, each further one above the last.
  float offset_x = 10.0f;
  float offset_y = 40.0f;

  void add(Toast toast);
  void info(std::string text) { add({ToastKind::Info, std::move(text), {}}); }
  void warning(std::string text) { add({ToastKind::Warning, std::move(text), {}}); }
  void error(std::string text) { add({ToastKind::Error, std::move(text), {}}); }
  void success(std::string text) { add({ToastKind::Success, std::move(text), {}}); }

  // The logic of one run: added ones join the shown list, the shown ones lose `delta_secs`, the
  // expired ones go.
  void advance(float delta_secs);
  // Draws the shown notifications into the current context.
  void draw() const;
  // The system: advance by the frame's time and draw, in the primary context.
  static void ui(framework::Sys& sys);

  struct Shown {
    Toast toast;
    float remaining = 0.0f;
    std::uint64_t id = 0;
  };
  const std::vector<Toast>& pending() const { return added_; }
  const std::vector<Shown>& shown() const { return shown_; }

 private:
  std::vector<Toast> added_;
  std::vector<Shown> shown_;
  std::uint64_t next_id_ = 0;
};

// Adds each of the editor's error notifications to the queue as an error with a progress bar.
void forward_error_toasts(framework::Sys& sys);

// Shows each vehicle's fatal event (a crash, an overspeed) as an error notification for 5 s,
// whenever a notification queue exists.
void add_fatal_event_toasts(framework::World& world);

// The editor's interface plug-in (see the chain above).
framework::Plugin ui_plugin();

}  // namespace vastrel_sim::ui::editor
