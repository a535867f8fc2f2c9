#pragma once
// The simulator's user interface in a windowed run: the Dear ImGui context of the window, the
// icon font and panels that claim screen space in drawing order. The plug-in that adds every
// window and panel of the interface is in "interface/ui/ui_plugin.hpp".
//
// Drawing systems ask `primary_context(sys)` first and draw nothing when it is null.

#include <imgui.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"
#include "platform/render/ui.hpp"

namespace view {
struct WindowSlot;
}

namespace vastrel_sim::ui {

// The interface's Dear ImGui context. A windowed run makes it on the window at start-up; tests
// and benchmarks may insert one made by `render::UiContext::create_headless`.
struct UiContexts {
  std::unique_ptr<render::UiContext> primary;
  std::shared_ptr<view::WindowSlot> window;  // null for a context without a window
  bool in_frame = false;
  bool failed = false;  // the context could not be made; said once
};

// The context to draw into in this frame (made current), or null: no context, or its frame is
// not open.
render::UiContext* primary_context(framework::Sys& sys);
render::UiContext* primary_context(framework::World& world);

// Whether a text field of the interface has the keyboard: shortcuts are ignored then.
bool text_field_has_keyboard(framework::Sys& sys);

// A text field over a std::string (grows as typed): `hint` shows while it is empty; `size` as
// ImGui item sizes go. True when the text changed.
bool input_text(const char* id, const char* hint, std::string& text, ImVec2 size,
                ImGuiInputTextFlags flags = 0);

// Icon font family and its glyphs.
inline constexpr std::string_view kIconFamily = "sim_icons";
inline constexpr ImWchar kIconHelp = 0x003F;
inline constexpr ImWchar kIconToStart = 0xE800;
inline constexpr ImWchar kIconPause = 0xE801;
inline constexpr ImWchar kIconPlay = 0xE802;
inline constexpr ImWchar kIconFastForward = 0xE803;
inline constexpr ImWchar kIconStep = 0xE804;
// The six icons, drawn as coverage masks.
std::vector<render::DrawnGlyph> icon_glyphs();
// Start-up: adds the icon family to the context; without a context the fonts are dropped.
void load_fonts(framework::Sys& sys);

// A font of the context by family and size, or null (use the current font then).
ImFont* font(framework::Sys& sys, std::string_view family, float size);
// UTF-8 text of one code point.
std::string utf8(ImWchar code);

// Panels: windows fixed to a side of the screen. Each one claims a strip of the space that the
// panels before it in the frame left over; `remaining_space` is what is left. A panel's size is
// kept by the context under its id; with `resizable` a splitter on its inner edge drags it.
enum class PanelSide { Top, Bottom, Left, Right };
struct PanelOptions {
  float default_size = 200.0f;  // width of side panels, height of top and bottom ones
  float min_size = 20.0f;
  float max_size = 100000.0f;
  bool resizable = false;
  bool fit_content = false;  // top and bottom panels: height follows last frame's content
  bool separator = true;     // a line along the inner edge
  ImVec2 padding{8.0f, 2.0f};
};
// Opens the panel's window; always pair with end_panel.
void begin_panel(const char* id, PanelSide side, const PanelOptions& options);
void end_panel();
struct ScreenRect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
};
ScreenRect remaining_space();
// The 3-D view: what the panels left free in the context's last frame (the whole display before
// any was drawn), for windows that float over the view and must stay clear of the panels.
ScreenRect view_space();

// Windows opened on request (settings, key help, about, world inspector) each open at a place of
// their own the first time, clear of the camera-control window in the top left corner and inside
// a 1280 x 720 window; `slot` (0 to 3) numbers them.
void place_new_window(int slot);

// Adds the UI context plug-in when missing: the context is made on the window recorded in
// `slot` at start-up, each frame opens at First and is painted after the scene in Last.
framework::Plugin ui_context_plugin(std::shared_ptr<view::WindowSlot> slot);

}  // namespace vastrel_sim::ui
