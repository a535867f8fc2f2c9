#pragma once
// The seam between the application framework's windowed runner and the window back end.
// The framework never includes GLFW or OpenGL; the rendering platform implements this.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace framework {

// One change of a gamepad's state since the last frame. Sticks run from -1 to 1 with y up;
// triggers from 0 to 1.
struct GamepadInput {
  enum class Kind {
    Connected,
    Disconnected,
    LeftStickX,
    LeftStickY,
    RightStickX,
    RightStickY,
    LeftTrigger,
    RightTrigger
  };
  int gamepad = 0;
  Kind kind = Kind::Connected;
  float value = 0;
  bool operator==(const GamepadInput&) const = default;
};

// Keyboard and mouse state by key code. Key codes are GLFW's numbering (printable keys are their
// upper-case ASCII code, e.g. 'W' = 87; Escape = 256; F1 = 290), so back ends copy them through.
struct Input {
  static constexpr int kKeyCount = 512;
  static constexpr int kButtonCount = 8;
  std::array<bool, kKeyCount> key_down{};
  std::array<bool, kKeyCount> key_pressed{};   // went down since the last frame
  std::array<bool, kKeyCount> key_released{};  // went up since the last frame
  std::array<bool, kButtonCount> button_down{};
  std::array<bool, kButtonCount> button_pressed{};
  std::array<bool, kButtonCount> button_released{};
  double cursor_x = 0.0;
  double cursor_y = 0.0;
  double scroll_x = 0.0;  // accumulated since the last frame
  double scroll_y = 0.0;
  // Set by the user interface when it wants the mouse or the keyboard for itself.
  bool ui_wants_mouse = false;
  bool ui_wants_keyboard = false;
  // Gamepad changes since the last frame, in the order they were seen.
  std::vector<GamepadInput> gamepad;

  // Clears the per-frame edges and scroll; called by the runner before polling events.
  void begin_frame() {
    key_pressed.fill(false);
    key_released.fill(false);
    button_pressed.fill(false);
    button_released.fill(false);
    scroll_x = scroll_y = 0.0;
    gamepad.clear();
  }
};

enum class WindowMode { Windowed, BorderlessFullscreen, SizedFullscreen, Fullscreen };

struct WindowConfig {
  std::string title = "Vastrel";
  int width = 1280;
  int height = 720;
  WindowMode mode = WindowMode::Windowed;
};

// One open window with its drawing context.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Reads pending window events into `input`; false once the window was asked to close.
  virtual bool poll_events(Input& input) = 0;
  // Shows the frame drawn since the last call.
  virtual void present() = 0;
  virtual int framebuffer_width() const = 0;
  virtual int framebuffer_height() const = 0;
  // Switches between windowed and full-screen on the window's monitor; back ends without the
  // feature ignore it.
  virtual void set_mode(WindowMode) {}
};

// Opens the window; an error text when no display or context is available.
using WindowFactory =
    std::function<std::expected<std::unique_ptr<WindowHost>, std::string>(const WindowConfig&)>;

}  // namespace framework
