#include "interface/ui/common/context.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "framework/log.hpp"
#include "interface/view/window_view.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/window.hpp"

namespace vastrel_sim::ui {

namespace {

constexpr const char* kLog = "vastrel_sim::ui";

// Coverage of a shape given as an inside test over the unit square, 4x4 samples a pixel.
void paint(unsigned char* pixels, int stride, int size,
           const std::function<bool(float, float)>& inside) {
  constexpr int kSamples = 4;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          const float u = (float(x) + (float(sx) + 0.5f) / kSamples) / float(size);
          const float v = (float(y) + (float(sy) + 0.5f) / kSamples) / float(size);
          hits += inside(u, v) ? 1 : 0;
        }
      pixels[std::size_t(y) * std::size_t(stride) + std::size_t(x)] =
          static_cast<unsigned char>(hits * 255 / (kSamples * kSamples));
    }
}

// Inside the triangle pointing right with its left edge at x0..x1 and rows 0.2..0.8.
bool right_triangle(float u, float v, float x0, float x1) {
  if (u < x0 || u > x1) return false;
  const float half = 0.3f * (1.0f - (u - x0) / (x1 - x0));
  return std::abs(v - 0.5f) <= half;
}
bool left_triangle(float u, float v, float x0, float x1) {
  return right_triangle(x0 + x1 - u, v, x0, x1);
}
bool bar(float u, float v, float x0, float x1) {
  return u >= x0 && u <= x1 && v >= 0.2f && v <= 0.8f;
}

// Per-frame state of the panel layout of the current context.
struct PanelFrame {
  ImGuiContext* context = nullptr;
  int frame = -1;
  ScreenRect free;
  struct Open {
    PanelSide side;
    ImGuiID key;
    bool fit_content;
  };
  std::vector<Open> open;
  ImGuiStorage sizes;                   // panel sizes by id, kept across frames
  std::optional<ScreenRect> last_free;  // what the panels left in the last frame of the context
};
PanelFrame& panel_frame() {
  static PanelFrame f;
  ImGuiContext* c = ImGui::GetCurrentContext();
  const int frame = ImGui::GetFrameCount();
  if (f.context != c) {
    f.sizes.Clear();
    f.last_free.reset();
  } else if (f.frame != frame) {
    f.last_free = f.free;
  }
  if (f.context != c || f.frame != frame) {
    f.context = c;
    f.frame = frame;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    f.free = {{0, 0}, size};
    f.open.clear();
  }
  return f;
}

float sanitized(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

render::UiContext* primary_context(framework::World& world) {
  auto* contexts = world.get_resource<UiContexts>();
  if (!contexts || !contexts->primary || !contexts->in_frame) return nullptr;
  ImGui::SetCurrentContext(contexts->primary->context());
  return contexts->primary.get();
}

render::UiContext* primary_context(framework::Sys& sys) { return primary_context(sys.world()); }

bool text_field_has_keyboard(framework::Sys& sys) {
  auto* contexts = sys.get_resource<UiContexts>();
  if (!contexts || !contexts->primary) return false;
  ImGui::SetCurrentContext(contexts->primary->context());
  return ImGui::GetIO().WantTextInput;
}

bool input_text(const char* id, const char* hint, std::string& text, ImVec2 size,
                ImGuiInputTextFlags flags) {
  auto grow = [](ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
      auto* s = static_cast<std::string*>(data->UserData);
      s->resize(std::size_t(data->BufTextLen));
      data->Buf = s->data();
    }
    return 0;
  };
  // ImGui writes the terminating zero into the buffer: std::string keeps room for it.
  return ImGui::InputTextEx(id, hint, text.data(), int(text.capacity()) + 1, size,
                            flags | ImGuiInputTextFlags_CallbackResize, grow, &text);
}

ImFont* font(framework::Sys& sys, std::string_view family, float size) {
  auto* contexts = sys.get_resource<UiContexts>();
  if (!contexts || !contexts->primary) return nullptr;
  return contexts->primary->font(family, size);
}

std::string utf8(ImWchar code) {
  std::string out;
  const unsigned c = code;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

std::vector<render::DrawnGlyph> icon_glyphs() {
  auto glyph = [](ImWchar code, std::function<bool(float, float)> inside) {
    return render::DrawnGlyph{
        code, [inside](unsigned char* p, int stride, int size) { paint(p, stride, size, inside); }};
  };
  return {
      glyph(kIconHelp,
            [](float u, float v) {
              const float dx = u - 0.5f, dy = v - 0.5f;
              const float r = std::sqrt(dx * dx + dy * dy);
              if (r > 0.47f) return false;
              if (r > 0.39f) return true;  // the ring
              // The question mark: an upper arc, a stem and a dot, cut out of the disc.
              const float ax = u - 0.5f, ay = v - 0.38f;
              const float ar = std::sqrt(ax * ax + ay * ay);
              const bool arc = ar > 0.08f && ar < 0.16f && (ay < 0.0f || ax > 0.0f);
              const bool stem = std::abs(u - 0.52f) < 0.045f && v > 0.45f && v < 0.62f;
              const float bx = u - 0.52f, by = v - 0.72f;
              const bool dot = bx * bx + by * by < 0.055f * 0.055f;
              return arc || stem || dot;
            }),
      glyph(kIconToStart,
            [](float u, float v) {
              return bar(u, v, 0.15f, 0.25f) || left_triangle(u, v, 0.27f, 0.85f);
            }),
      glyph(kIconPause,
            [](float u, float v) { return bar(u, v, 0.25f, 0.42f) || bar(u, v, 0.58f, 0.75f); }),
      glyph(kIconPlay, [](float u, float v) { return right_triangle(u, v, 0.25f, 0.8f); }),
      glyph(kIconFastForward,
            [](float u, float v) {
              return right_triangle(u, v, 0.1f, 0.5f) || right_triangle(u, v, 0.5f, 0.9f);
            }),
      glyph(kIconStep,
            [](float u, float v) {
              return right_triangle(u, v, 0.15f, 0.73f) || bar(u, v, 0.75f, 0.85f);
            }),
  };
}

void load_fonts(framework::Sys& sys) {
  auto* contexts = sys.get_resource<UiContexts>();
  if (!contexts || !contexts->primary) return;  // no context: the definitions are dropped
  // DejaVu Sans ("dejavu_sans") is baked with the context; the icons are added here.
  if (auto ok = contexts->primary->add_drawn_family(kIconFamily, icon_glyphs()); !ok)
    framework::logger(kLog)->warn("icon font not installed: {}", ok.error());
}

void begin_panel(const char* id, PanelSide side, const PanelOptions& options) {
  PanelFrame& frame = panel_frame();
  ImGuiStorage* storage = &frame.sizes;
  const ImGuiID key = ImHashStr(id);
  const float lo = std::max(0.0f, sanitized(options.min_size, 0.0f));
  const float hi = std::max(lo, sanitized(options.max_size, lo));
  float& size = *storage->GetFloatRef(key, std::clamp(sanitized(options.default_size, lo), lo, hi));
  size = std::clamp(sanitized(size, lo), lo, hi);
  ScreenRect& free = frame.free;
  const bool vertical = side == PanelSide::Left || side == PanelSide::Right;
  const float room = std::max(0.0f, vertical ? free.width() : free.height());
  const float claimed = std::min(size, room);
  // The claimed strip r, and its inner edge from a to b.
  ScreenRect r = free;
  ImVec2 a, b;
  switch (side) {
    case PanelSide::Top:
      r.max.y = free.min.y = free.min.y + claimed;
      a = {r.min.x, r.max.y - 1}, b = {r.max.x, r.max.y - 1};
      break;
    case PanelSide::Bottom:
      r.min.y = free.max.y = free.max.y - claimed;
      a = {r.min.x, r.min.y}, b = {r.max.x, r.min.y};
      break;
    case PanelSide::Left:
      r.max.x = free.min.x = free.min.x + claimed;
      a = {r.max.x - 1, r.min.y}, b = {r.max.x - 1, r.max.y};
      break;
    case PanelSide::Right:
      r.min.x = free.max.x = free.max.x - claimed;
      a = {r.min.x, r.min.y}, b = {r.min.x, r.max.y};
      break;
  }
  ImGui::SetNextWindowPos(r.min);
  ImGui::SetNextWindowSize(ImVec2(r.width(), r.height()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, options.padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin(id, nullptr, kFlags);
  ImGui::PopStyleVar(3);
  // Panels stay behind the floating windows.
  ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
  // The inner edge: a separator line and, when resizable, a splitter that drags the size.
  if (options.resizable) {
    constexpr float kGrip = 3.0f;
    const ImVec2 backup = ImGui::GetCursorScreenPos();
    const ImVec2 grip_min(vertical ? a.x - kGrip : a.x, vertical ? a.y : a.y - kGrip);
    const ImVec2 grip_size(vertical ? 2 * kGrip : b.x - a.x, vertical ? b.y - a.y : 2 * kGrip);
    ImGui::PushClipRect(r.min, r.max, false);
    ImGui::SetCursorScreenPos(grip_min);
    ImGui::InvisibleButton("##splitter",
                           ImVec2(std::max(1.0f, grip_size.x), std::max(1.0f, grip_size.y)));
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (hot)
      ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    if (ImGui::IsItemActive()) {
      const ImVec2 d = ImGui::GetIO().MouseDelta;
      const float grow = side == PanelSide::Right    ? -d.x
                         : side == PanelSide::Left   ? d.x
                         : side == PanelSide::Bottom ? -d.y
                                                     : d.y;
      size = std::clamp(size + grow, lo, hi);
    }
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(backup);
    if (hot)
      ImGui::GetWindowDrawList()->AddLine(a, b, ImGui::GetColorU32(ImGuiCol_SeparatorActive), 2);
  }
  if (options.separator) {
    ImGui::PushClipRect(r.min, r.max, false);
    draw->AddLine(a, b, line);
    ImGui::PopClipRect();
  }
  frame.open.push_back({side, key, options.fit_content});
}

void end_panel() {
  PanelFrame& frame = panel_frame();
  if (!frame.open.empty()) {
    const auto [side, key, fit] = frame.open.back();
    frame.open.pop_back();
    if (fit && (side == PanelSide::Top || side == PanelSide::Bottom)) {
      // The next frame's height: what the content used this frame, with the padding.
      ImGuiWindow* w = ImGui::GetCurrentWindow();
      const float used = w->DC.CursorMaxPos.y - w->Pos.y + w->WindowPadding.y;
      *frame.sizes.GetFloatRef(key, used) = used;
    }
  }
  ImGui::End();
}

ScreenRect remaining_space() { return panel_frame().free; }

ScreenRect view_space() {
  const PanelFrame& f = panel_frame();
  if (!f.last_free) return f.free;
  // Clipped to the display, which may have shrunk since.
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ScreenRect r = *f.last_free;
  r.max = {std::min(r.max.x, size.x), std::min(r.max.y, size.y)};
  r.min = {std::min(r.min.x, r.max.x), std::min(r.min.y, r.max.y)};
  return r;
}

void place_new_window(int slot) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Cascaded from right of the camera-control window, kept away from the right panel.
  const float x = std::min(260.0f + 70.0f * float(slot), std::max(0.0f, display.x - 700.0f));
  const float y = std::min(80.0f + 35.0f * float(slot), std::max(0.0f, display.y - 400.0f));
  ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_FirstUseEver);
}

framework::Plugin ui_context_plugin(std::shared_ptr<view::WindowSlot> slot) {
  return {"UiContextPlugin", [slot](framework::App& app) {
            auto& w = app.world();
            if (!w.contains_resource<UiContexts>()) w.insert_resource(UiContexts{nullptr, slot});
            if (slot) {
              // The context goes before the window it draws into.
              framework::World* world = &w;
              slot->before_close.push_back([world] {
                if (auto* c = world->get_resource<UiContexts>()) {
                  c->in_frame = false;
                  c->primary.reset();
                }
              });
            }
            app.add_systems(framework::kPreStartup,
                            framework::system("ui::create_context", [](framework::Sys& sys) {
                              auto& c = sys.resource<UiContexts>();
                              if (c.primary || c.failed || !c.window || !c.window->window) return;
                              auto made = render::UiContext::create(*c.window->window);
                              if (!made) {
                                c.failed = true;
                                framework::logger(kLog)->error("no user interface: {}",
                                                               made.error());
                                return;
                              }
                              c.primary = std::move(*made);
                            }));
            app.add_systems(framework::kFirst,
                            framework::system("ui::begin_frame", [](framework::Sys& sys) {
                              auto* c = sys.get_resource<UiContexts>();
                              if (!c || !c->primary) return;
                              auto& input = sys.world().init_resource<framework::Input>();
                              c->primary->begin_frame(input);
                              c->in_frame = true;
                            }));
            app.add_systems(framework::kLast,
                            framework::system("ui::end_frame", [](framework::Sys& sys) {
                              auto* c = sys.get_resource<UiContexts>();
                              if (!c || !c->primary || !c->in_frame) return;
                              c->primary->end_frame();
                              c->in_frame = false;
                            }).after_label("view::draw_window"));
          }};
}

}  // namespace vastrel_sim::ui
