// Windows on GLFW (GLX on X11; Xvfb in tests). Back-end file.

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include "platform/render/gamepad.hpp"
#include "platform/render/window.hpp"

namespace render {

namespace {

// GLFW is process-wide and main-thread only; windows count its users.
int g_windows = 0;
std::string g_last_error;

void on_error(int code, const char* description) {
  g_last_error = fmt::format("{} (GLFW error 0x{:x})", description ? description : "", code);
}

class GlfwWindow final : public Window {
 public:
  explicit GlfwWindow(GLFWwindow* window) : window_(window) {
    glfwSetWindowUserPointer(window_, this);
    glfwSetKeyCallback(window_, &GlfwWindow::on_key);
    glfwSetMouseButtonCallback(window_, &GlfwWindow::on_button);
    glfwSetCursorPosCallback(window_, &GlfwWindow::on_cursor);
    glfwSetScrollCallback(window_, &GlfwWindow::on_scroll);
    glfwGetWindowPos(window_, &saved_x_, &saved_y_);
    glfwGetWindowSize(window_, &saved_w_, &saved_h_);
  }
  ~GlfwWindow() override {
    glfwDestroyWindow(window_);
    if (--g_windows == 0) glfwTerminate();
  }

  bool poll_events(framework::Input& input) override {
    input_ = &input;
    glfwPollEvents();
    input_ = nullptr;
    poll_gamepads(input);
    return !glfwWindowShouldClose(window_);
  }

  void present() override { glfwSwapBuffers(window_); }

  int framebuffer_width() const override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return w;
  }
  int framebuffer_height() const override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return h;
  }

  std::expected<void, std::string> make_current() override {
    if (glfwGetCurrentContext() != window_) glfwMakeContextCurrent(window_);
    return {};
  }

  std::string describe() const override {
    return fmt::format("GLFW window, OpenGL {}.{}",
                       glfwGetWindowAttrib(window_, GLFW_CONTEXT_VERSION_MAJOR),
                       glfwGetWindowAttrib(window_, GLFW_CONTEXT_VERSION_MINOR));
  }

  WindowMode mode() const override { return mode_; }

  void set_mode(WindowMode mode) override {
    if (mode == mode_) return;
    if (mode_ == WindowMode::Windowed) {
      glfwGetWindowPos(window_, &saved_x_, &saved_y_);
      glfwGetWindowSize(window_, &saved_w_, &saved_h_);
    }
    if (mode == WindowMode::Windowed) {
      glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, saved_w_, saved_h_,
                           GLFW_DONT_CARE);
      mode_ = mode;
      return;
    }
    GLFWmonitor* monitor = current_monitor();
    if (!monitor) return;  // no monitor to fill: stay as we are
    const GLFWvidmode* current = glfwGetVideoMode(monitor);
    int w = current->width, h = current->height, rate = current->refreshRate;
    if (mode == WindowMode::SizedFullscreen) {
      glfwGetWindowSize(window_, &w, &h);
    } else if (mode == WindowMode::Fullscreen) {
      int count = 0;
      const GLFWvidmode* modes = glfwGetVideoModes(monitor, &count);
      for (int i = 0; i < count; ++i)
        if (modes[i].width * modes[i].height > w * h)
          w = modes[i].width, h = modes[i].height, rate = modes[i].refreshRate;
    }
    glfwSetWindowMonitor(window_, monitor, 0, 0, w, h, rate);
    mode_ = mode;
  }

  void set_title(const std::string& title) override { glfwSetWindowTitle(window_, title.c_str()); }
  void set_vsync(bool on) override {
    make_current();
    glfwSwapInterval(on ? 1 : 0);
  }
  void* native_handle() const override { return window_; }

 private:
  // The monitor that holds the window's centre; the primary one otherwise.
  GLFWmonitor* current_monitor() const {
    if (GLFWmonitor* m = glfwGetWindowMonitor(window_)) return m;
    int x = 0, y = 0, w = 0, h = 0, count = 0;
    glfwGetWindowPos(window_, &x, &y);
    glfwGetWindowSize(window_, &w, &h);
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
      int mx = 0, my = 0;
      glfwGetMonitorPos(monitors[i], &mx, &my);
      const GLFWvidmode* vm = glfwGetVideoMode(monitors[i]);
      if (vm && x + w / 2 >= mx && x + w / 2 < mx + vm->width && y + h / 2 >= my &&
          y + h / 2 < my + vm->height)
        return monitors[i];
    }
    return glfwGetPrimaryMonitor();
  }

  // Gamepads have no events in GLFW: their state is read every frame and compared with the last.
  void poll_gamepads(framework::Input& input) {
    for (int id = 0; id < int(pads_.size()); ++id) {
      GamepadSnapshot now;
      GLFWgamepadstate state;
      if (glfwJoystickIsGamepad(GLFW_JOYSTICK_1 + id) &&
          glfwGetGamepadState(GLFW_JOYSTICK_1 + id, &state)) {
        const float* a = state.axes;
        // GLFW's stick y grows downwards and its triggers run from -1 to 1.
        auto trigger = [](float v) { return stick_value((v + 1.0f) / 2.0f); };
        now.present = true;
        now.axes = {stick_value(a[GLFW_GAMEPAD_AXIS_LEFT_X]),
                    stick_value(-a[GLFW_GAMEPAD_AXIS_LEFT_Y]),
                    stick_value(a[GLFW_GAMEPAD_AXIS_RIGHT_X]),
                    stick_value(-a[GLFW_GAMEPAD_AXIS_RIGHT_Y]),
                    trigger(a[GLFW_GAMEPAD_AXIS_LEFT_TRIGGER]),
                    trigger(a[GLFW_GAMEPAD_AXIS_RIGHT_TRIGGER])};
      }
      gamepad_changes(id, pads_[std::size_t(id)], now, input.gamepad);
      pads_[std::size_t(id)] = now;
    }
  }

  static framework::Input* input_of(GLFWwindow* w) {
    auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
    return self ? self->input_ : nullptr;
  }

  // One press or release into the down, pressed and released arrays of a key or button.
  template <std::size_t N>
  static void record(std::array<bool, N>& down, std::array<bool, N>& pressed,
                     std::array<bool, N>& released, int index, int action) {
    if (index < 0 || std::size_t(index) >= N) return;
    auto i = std::size_t(index);
    if (action == GLFW_PRESS) {
      down[i] = true;
      pressed[i] = true;
    } else if (action == GLFW_RELEASE) {
      down[i] = false;
      released[i] = true;
    }
  }

  static void on_key(GLFWwindow* w, int key, int, int action, int) {
    if (auto* in = input_of(w))
      record(in->key_down, in->key_pressed, in->key_released, key, action);
  }

  static void on_button(GLFWwindow* w, int button, int action, int) {
    if (auto* in = input_of(w))
      record(in->button_down, in->button_pressed, in->button_released, button, action);
  }

  static void on_cursor(GLFWwindow* w, double x, double y) {
    if (auto* in = input_of(w)) in->cursor_x = x, in->cursor_y = y;
  }

  static void on_scroll(GLFWwindow* w, double dx, double dy) {
    if (auto* in = input_of(w)) in->scroll_x += dx, in->scroll_y += dy;
  }

  GLFWwindow* window_;
  framework::Input* input_ = nullptr;  // set while events are polled
  std::array<GamepadSnapshot, GLFW_JOYSTICK_LAST + 1> pads_{};
  WindowMode mode_ = WindowMode::Windowed;
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> open_window(const framework::WindowConfig& c) {
  if (c.width <= 0 || c.height <= 0 || c.width > 8192 || c.height > 8192)
    return std::unexpected(
        fmt::format("window size {}x{} is outside 1 to 8192", c.width, c.height));
  glfwSetErrorCallback(&on_error);
  if (g_windows == 0) {
    g_last_error.clear();
    if (!glfwInit())
      return std::unexpected(fmt::format("cannot open a window: {}", g_last_error.empty()
                                                                         ? "GLFW failed to start"
                                                                         : g_last_error));
  }
  ++g_windows;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_DEPTH_BITS, 24);
  // Smooth edges where the display offers multisampling; a plain window where it does not.
  glfwWindowHint(GLFW_SAMPLES, 4);
  GLFWwindow* w = glfwCreateWindow(c.width, c.height, c.title.c_str(), nullptr, nullptr);
  if (!w) {
    glfwWindowHint(GLFW_SAMPLES, 0);
    w = glfwCreateWindow(c.width, c.height, c.title.c_str(), nullptr, nullptr);
  }
  if (!w) {
    std::string why = g_last_error.empty() ? "no OpenGL 3.3 core context" : g_last_error;
    if (--g_windows == 0) glfwTerminate();
    return std::unexpected(fmt::format("cannot open a window: {}", why));
  }
  glfwMakeContextCurrent(w);
  glfwSwapInterval(1);
  return std::unique_ptr<Window>(std::make_unique<GlfwWindow>(w));
}

framework::WindowFactory window_factory() {
  return [](const framework::WindowConfig& config)
             -> std::expected<std::unique_ptr<framework::WindowHost>, std::string> {
    auto w = open_window(config);
    if (!w) return std::unexpected(w.error());
    return std::unique_ptr<framework::WindowHost>(std::move(*w));
  };
}

Window* as_window(framework::WindowHost* host) { return dynamic_cast<Window*>(host); }

}  // namespace render
