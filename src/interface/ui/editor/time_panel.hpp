#pragma once
// The time panel: simulated clock, the five time controls, the achieved speed and a timeline.
// It never changes the physics clock itself; it triggers PhysicsTimeChange and
// SimulationRestart.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/framework.hpp"
#include "interface/ui/editor/time.hpp"
#include "platform/time/time.hpp"

namespace vastrel_sim::ui::editor::time_panel {

// The controls in screen order.
enum class Control { Restart, Pause, Step, Run, FastForward };
inline constexpr Control kControls[] = {Control::Restart, Control::Pause, Control::Step,
                                        Control::Run, Control::FastForward};

using Request =
    std::variant<::vastrel_sim::time::PhysicsTimeChange, ::vastrel_sim::time::SimulationRestart>;

// "H:MM:SS:mmm" of an elapsed time.
std::string format_clock(framework::Duration elapsed);
// The control that shows the current mode.
Control current_control(const ::vastrel_sim::time::PhysicsTimeMode& mode);
// What activating a control asks for in the given mode.
Request control_action(Control control, const ::vastrel_sim::time::PhysicsTimeMode& mode);
// The speed shown: the set speed, or the measured one when it falls short (never infinite or
// negative). `previous` keeps the last average rate between frames.
double speed_figure(const ::vastrel_sim::time::PhysicsTimeMode& mode,
                    std::optional<double> average_rate, double& previous, framework::Duration step);
// Grows the span by 5 s once when `t` reached it; the marker's place as a fraction of the width
// (held at the right end while the clock is still beyond the span after a long jump).
float advance_timeline(time::Timeline& timeline, float t);

// Where the last frame put the controls and the timeline (screen points: x, y, width, height).
struct PanelLayout {
  struct Box {
    float x = 0, y = 0, w = 0, h = 0;
  };
  Box controls[5];
  Box speed;  // the achieved speed figure
  Box timeline;
  float marker_x = 0;
};

void panel(framework::Sys& sys);

}  // namespace vastrel_sim::ui::editor::time_panel
