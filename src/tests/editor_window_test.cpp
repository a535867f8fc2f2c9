// The editor in a real 1280 x 720 window under a private Xvfb server, worked as a user works it:
// the sky above the horizon at start; a selected agent in Move with its gizmo (a handle under the
// pointer highlighted, the dragged arrow still drawn while it moves, the agent's label clear of
// the handles); the wheel and a drag on empty space still steering the view in Move; and two
// vehicles of one model told apart in Scene > Vehicles, where clicking the followed one keeps it
// in view; and the About window shut with its close control.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frontends/websocket/server.hpp"
#include "interface/editor/crumbs.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/editor/header.hpp"
#include "interface/ui/editor/right_panel.hpp"
#include "platform/gizmos/transform_gizmo.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/render/mesh.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "render_test_support.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "window_probe.hpp"
#include "window_screen.hpp"
#include "window_test.hpp"
#include "ws_client.hpp"

namespace {

using namespace vastrel_sim;
using framework::Entity;
using framework::Vec3;
using render::test::pixel;
using vsr_test::Rect;
using Rgba = std::array<int, 4>;
using OrbitCamera = camera::orbit_camera::OrbitCamera;

using vsr_test::child_window;
using vsr_test::on_screen;
using vsr_test::Screen;

// The reply to `ticket` once it has come; an error reply fails the test and ends the probe
// through `finish`.
template <class Finish>
std::optional<nlohmann::json> data_reply(vsr_test::ApiThread& api, int ticket, Finish&& finish) {
  auto r = api.reply(ticket);
  if (r && !r->contains("data")) {
    ADD_FAILURE() << r->dump();
    finish();
    return std::nullopt;
  }
  return r;
}

Vec3 eye_of(framework::World& w) {
  Vec3 eye{};
  framework::Query<const camera::FollowCamera, const framework::Transform>(w, 0, 0).each(
      [&](Entity, const camera::FollowCamera&, const framework::Transform& t) {
        eye = t.translation;
      });
  return eye;
}

OrbitCamera* orbit_of(framework::World& w) {
  OrbitCamera* found = nullptr;
  framework::Query<const camera::FollowCamera, OrbitCamera>(w, 0, 0).each(
      [&](Entity, const camera::FollowCamera&, OrbitCamera& o) { found = &o; });
  return found;
}

utils::MeshMaterial3d unlit(render::Color c) {
  render::StandardMaterial m;
  m.base_color = c;
  m.unlit = true;
  return {std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}})};
}

bool sky(const Rgba& p) { return p[2] > p[0] + 15 && p[2] >= p[1]; }
// The X handle's colour (255, 0, 125) over the ground, at any opacity the gizmo uses.
bool x_handle(const Rgba& p) { return p[0] - p[1] > 60; }

// An ImGui window drawn in the last frame whose name starts with `prefix`.
Rect window_starting(const char* prefix) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::strncmp(w->Name, prefix, std::strlen(prefix)) == 0)
      return {w->Pos.x, w->Pos.y, w->Size.x, w->Size.y, true};
  return {};
}

// The pointer and the wheel as the window would report them, read by the next frame.
struct Pointer {
  std::optional<Screen> cursor;
  bool press = false, release = false;
  double scroll = 0;
};

// Hands the pointer to the simulator's input and to the interface, before the interface's frame.
framework::SystemConfig pointer_system(Pointer& pointer) {
  return framework::system("test::pointer", [&pointer](framework::Sys& sys) {
           auto& in = sys.resource<framework::Input>();
           in.scroll_y = pointer.scroll;
           pointer.scroll = 0;
           if (!pointer.cursor) return;
           in.cursor_x = pointer.cursor->x;
           in.cursor_y = pointer.cursor->y;
           in.button_pressed[0] = pointer.press;
           in.button_released[0] = pointer.release;
           if (pointer.press) in.button_down[0] = true;
           if (pointer.release) in.button_down[0] = false;
           // The interface reads the window system's pointer and buttons: the pointer is moved
           // there, and a press is handed to the interface's own button handler.
           if (ImGui::GetCurrentContext()) {
             ImGuiIO& io = ImGui::GetIO();
             io.MousePos = ImVec2(pointer.cursor->x, pointer.cursor->y);
             io.WantSetMousePos = true;
             GLFWwindow* window = glfwGetCurrentContext();
             if (window && (pointer.press || pointer.release))
               ImGui_ImplGlfw_MouseButtonCallback(window, GLFW_MOUSE_BUTTON_LEFT,
                                                  pointer.press ? GLFW_PRESS : GLFW_RELEASE, 0);
           }
           pointer.press = pointer.release = false;
         })
      .before_label("ui::begin_frame");
}

TEST(EditorWindow, SkyGizmoViewControlsAndVehicleList) {
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(
      std::filesystem::temp_directory_path() / ("editor_window_" + std::to_string(getpid())), 1280,
      720));
  framework::App& app = run.build();

  enum class Step {
    WaitSimulation,
    Sky,
    Agents,
    Rest,
    Hover,
    Drag,
    Release,
    Wheel,
    Orbit,
    OrbitEnd,
    Follow,
    OpenList,
    Hovered,
    Clicked,
    About,
    AboutClosed,
    Done
  };
  Step step = Step::WaitSimulation;
  int frames = 0;
  bool finished = false;
  Pointer pointer;
  auto& cursor = pointer.cursor;
  auto& press = pointer.press;
  auto& release = pointer.release;
  auto& scroll = pointer.scroll;
  // What the probe saw.
  float header_bottom = 0;
  int sky_samples = 0, sky_pixels = 0, ground_sky_pixels = 0;
  Entity agent{}, other{};
  float len = 0;
  // Across the X arrow's shaft: how many pixels have its colour, the strongest of them and how
  // bright the ground is just beside the shaft, where the highlight band lies.
  struct Across {
    int width = 0;
    Rgba reddest{};
    float beside = 0;
  };
  Across rest, hover, dragged;
  int hovered_handle = -2;
  Rect label;
  std::vector<std::string> covered;
  Vec3 moved{};
  float distance_before = 0, distance_after = 0, gimbal_before = 0, gimbal_after = 0;
  Vec3 after_orbit{};
  Entity followed{};
  std::array<ImGuiID, 2> row_ids{};
  ImGuiID followed_row_id = 0, hovered_id = 0;
  bool pivot_on_vehicle = false;
  Screen followed_at{};
  Rect panel, about;
  Screen close_at{};
  bool about_closed = false;
  // Per line of text in the About window, how far its leftmost ink stands right of the content's
  // left edge.
  std::vector<int> about_line_indents;
  vsr_test::WindowProbe probe(std::chrono::seconds(60));

  app.add_systems(framework::kFirst, pointer_system(pointer));
  app.add_systems(
      framework::kLast,
      framework::system("test::probe", [&](framework::Sys& sys) {
        auto* probed = probe.begin(sys);
        if (!probed) return;
        auto& contexts = *probed;
        auto& w = sys.world();
        auto finish = [&] {
          step = Step::Done;
          probe.finish(sys);
        };
        const int width = contexts.window->window->framebuffer_width();
        const int height = contexts.window->window->framebuffer_height();
        auto at = [&](Vec3 p) { return on_screen(w, p, width, height); };
        // Across the X arrow's shaft at `along` of its length.
        auto across_x = [&](const render::Image& img, float along) {
          const Vec3 c = w.get<framework::Transform>(agent)->translation;
          const auto a = at({c.x + along * len, c.y, c.z});
          const auto b = at({c.x + (along + 0.1f) * len, c.y, c.z});
          const float dx = b.x - a.x, dy = b.y - a.y;
          const float n = std::max(std::hypot(dx, dy), 1e-3f);
          Across out;
          int best = -1000, beside = 0;
          for (int k = -16; k <= 16; ++k) {
            const auto p = pixel(img, int(std::lround(a.x - dy / n * float(k))),
                                 int(std::lround(a.y + dx / n * float(k))));
            out.width += x_handle(p);
            if (p[0] - p[1] > best) best = p[0] - p[1], out.reddest = p;
            if (std::abs(k) >= 3 && std::abs(k) <= 5)
              out.beside += float(p[0] + p[1] + p[2]) / 3, ++beside;
          }
          out.beside /= float(beside);
          return out;
        };
        ++frames;
        switch (step) {
          case Step::WaitSimulation:
            if (sys.resource<framework::State<AppState>>().current != AppState::Simulation ||
                frames < 10)
              break;
            step = Step::Sky, frames = 0;
            break;
          case Step::Sky: {
            // The default view as the user first sees it: sky between the header bar and the
            // horizon, ground at the bottom.
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            const Rect header = vsr_test::window_rect("header_panel");
            panel = vsr_test::window_rect("right_panel");
            header_bottom = header.found ? header.y + header.h : 0;
            const float right = panel.found ? panel.x : float(width);
            for (int y = int(header_bottom) + 4; y < int(header_bottom) + 40; y += 4)
              for (int x = 20; x < int(right) - 20; x += 40) {
                ++sky_samples;
                sky_pixels += sky(pixel(img, x, y));
                ground_sky_pixels += sky(pixel(img, x, height - 80));
              }
            // Two vehicles of one model, not followed for now: the view keeps framing the map.
            sys.resource<camera::CameraFollowState>().following = false;
            auto box = std::make_shared<render::MeshData>(render::make_box({0.3f, 0.3f, 0.3f}));
            // Far from the origin, where a pivot taken twice would leave the view.
            for (auto [id, x] : {std::pair{3u, 40.0f}, std::pair{5u, 48.0f}}) {
              const Entity v =
                  w.spawn_with(framework::Transform::from_xyz(x, 0.3f, 0), camera::VehicleIndex{id},
                               editor::crumbs::AgentColor{0.1f, 0.2f, 0.9f, 1}, editor::Editable{},
                               SpawnedObject::Vehicle, framework::Name{"Crazyflie"},
                               framework::Visibility::Inherited);
              const Entity body = w.spawn_with(framework::Transform{}, utils::Mesh3d{box},
                                               unlit(render::Color::srgb(1, 1, 0)));
              w.set_parent(body, v);
              (id == 3 ? agent : other) = v;
            }
            step = Step::Agents, frames = 0;
            break;
          }
          case Step::Agents: {
            if (frames < 5) break;
            // The spawn switched the view to a vehicle and reset its orbit; the user, not
            // following it, looks at both from 25 m.
            auto* o = orbit_of(w);
            o->target = framework::Transform::from_xyz(44, 0, 0);
            o->distance = 25;
            o->gimbal_x = 0;
            o->gimbal_y = 0.35f;
            o->pan_offset = {};
            // Selected and switched to Move, as the right panel does it.
            w.insert(agent, editor::Selection{});
            w.resource<framework::NextState<editor::Operation>>().set(editor::Operation::Transform);
            step = Step::Rest, frames = 0;
            break;
          }
          case Step::Rest: {
            if (frames < 5) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            const Vec3 c = w.get<framework::Transform>(agent)->translation;
            const auto& options = w.resource<gizmos::GizmoOptions>();
            len = gizmos::handle_length(options, eye_of(w), c, height);
            rest = across_x(img, 0.5f);
            // The agent's label is drawn, and no point of any handle lies under it.
            label = window_starting("billboard-agent-");
            constexpr std::array<Vec3, 3> axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
            for (int a = 0; a < 3; ++a)
              for (float f = 0.1f; f <= 1.0f; f += 0.1f) {
                const auto p = at(c + axes[std::size_t(a)] * (f * len));
                if (label.found && p.x >= label.x && p.x <= label.x + label.w && p.y >= label.y &&
                    p.y <= label.y + label.h)
                  covered.push_back("axis " + std::to_string(a) + " at " + std::to_string(f));
              }
            for (int i = 0; i < 24; ++i) {
              const float angle = 2 * 3.14159265f * float(i) / 24;
              const auto p = at(c + Vec3{std::cos(angle), 0, std::sin(angle)} * len);
              if (label.found && p.x >= label.x && p.x <= label.x + label.w && p.y >= label.y &&
                  p.y <= label.y + label.h)
                covered.push_back("ring at " + std::to_string(i));
            }
            // The pointer rests on the X arrow, 4 pixels beside its line.
            const auto a = at({c.x + 0.5f * len, c.y, c.z});
            cursor = Screen{a.x, a.y + 4};
            step = Step::Hover, frames = 0;
            break;
          }
          case Step::Hover: {
            if (frames < 4) break;
            hovered_handle = w.resource<gizmos::GizmoPointer>().hovered;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            hover = across_x(img, 0.5f);
            press = true;
            step = Step::Drag, frames = 0;
            break;
          }
          case Step::Drag: {
            // 2 m along X in six steps; halfway the moving arrow is looked at.
            const Vec3 c0{40, 0.3f, 0};
            const float along = 0.5f * len + 2.0f * float(frames) / 6;
            const auto p = at({c0.x + along, c0.y, c0.z});
            cursor = Screen{p.x, p.y};
            if (frames == 4) {
              const auto img = probe.shot(contexts);
              if (img.pixels.empty()) return finish();
              dragged = across_x(img, 0.5f);
            }
            if (frames == 6) step = Step::Release, frames = 0;
            break;
          }
          case Step::Release:
            if (frames == 1) release = true;
            if (frames < 3) break;
            moved = w.get<framework::Transform>(agent)->translation;
            // The wheel over the ground, away from the handles, in Move.
            cursor = Screen{150, float(height) - 150};
            distance_before = orbit_of(w)->distance;
            step = Step::Wheel, frames = 0;
            break;
          case Step::Wheel:
            if (frames == 2) scroll = 2;
            if (frames < 5) break;
            distance_after = orbit_of(w)->distance;
            gimbal_before = orbit_of(w)->gimbal_x;
            press = true;
            step = Step::Orbit, frames = 0;
            break;
          case Step::Orbit:
            // A drag on empty space: 60 pixels to the right.
            cursor = Screen{150 + 10.0f * float(frames), float(height) - 150};
            if (frames == 6) release = true, step = Step::OrbitEnd, frames = 0;
            break;
          case Step::OrbitEnd:
            if (frames < 3) break;
            gimbal_after = orbit_of(w)->gimbal_x;
            after_orbit = w.get<framework::Transform>(agent)->translation;
            cursor = Screen{640, 360};
            // Back to Select, following a vehicle again.
            w.resource<framework::NextState<editor::Operation>>().set(editor::Operation::Select);
            sys.resource<camera::CameraFollowState>().following = true;
            step = Step::Follow, frames = 0;
            break;
          case Step::Follow: {
            if (frames < 10) break;
            framework::Query<const camera::ActiveVehicle>(w, 0, 0).each(
                [&](Entity e, const camera::ActiveVehicle&) { followed = e; });
            if (!w.alive(followed)) {
              ADD_FAILURE() << "no vehicle is followed";
              return finish();
            }
            // Zoomed out so that the whole of both shows; then Scene > Vehicles opened.
            orbit_of(w)->distance = 12;
            ImGuiWindow* browser = child_window("browser");
            if (!browser) {
              ADD_FAILURE() << "no browser in the right panel";
              return finish();
            }
            const ImVec2 start = browser->DC.CursorStartPos;
            cursor = Screen{start.x + 30, start.y + ImGui::GetFrameHeight() / 2};
            step = Step::OpenList, frames = 0;
            break;
          }
          case Step::OpenList: {
            if (frames == 2) press = true;
            if (frames == 3) release = true;
            if (frames < 6) break;
            // The rows in name order, equal names by entity: point at the followed one's row.
            std::array<Entity, 2> rows{agent, other};
            if (ui::editor::right_panel::entity_bits(other) <
                ui::editor::right_panel::entity_bits(agent))
              std::swap(rows[0], rows[1]);
            ImGuiWindow* browser = child_window("browser");
            if (!browser) return finish();
            const ImGuiStyle& style = ImGui::GetStyle();
            for (int i = 0; i < 2; ++i) {
              const auto* index = w.get<camera::VehicleIndex>(rows[std::size_t(i)]);
              const std::string text = "Crazyflie (id " + std::to_string(index->value) + ")";
              const int key = int(rows[std::size_t(i)].index);
              const ImGuiID seed = ImHashData(&key, sizeof(key), browser->ID);
              row_ids[std::size_t(i)] = ImHashStr(text.c_str(), 0, seed);
            }
            const int row = rows[0] == followed ? 0 : 1;
            followed_row_id = row_ids[std::size_t(row)];
            const float y =
                browser->DC.CursorStartPos.y + ImGui::GetFrameHeight() + style.ItemSpacing.y +
                float(row) * (GImGui->FontSize + style.ItemSpacing.y) + GImGui->FontSize / 2;
            cursor = Screen{browser->DC.CursorStartPos.x + 10, y};
            step = Step::Hovered, frames = 0;
            break;
          }
          case Step::Hovered: {
            if (frames < 3) break;
            hovered_id = GImGui->HoveredIdPreviousFrame;
            press = true;
            step = Step::Clicked, frames = 0;
            break;
          }
          case Step::Clicked: {
            if (frames == 1) release = true;
            if (frames < 12) break;
            const auto* o = orbit_of(w);
            const Vec3 v = w.get<framework::Transform>(followed)->translation;
            const Vec3 pivot = o->target.translation + o->target.rotation.rotate(o->pan_offset);
            pivot_on_vehicle = (pivot - v).length() < 0.05f;
            followed_at = at(v);
            panel = vsr_test::window_rect("right_panel");
            w.init_resource<ui::editor::header::ShowAbout>().value = true;
            step = Step::About, frames = 0;
            break;
          }
          case Step::About: {
            if (frames < 3) break;
            // The About window's close control, where the user sees it: on screen, below the
            // header bar.
            about = window_starting("About ");
            if (!about.found) return finish();
            const ImGuiStyle& style = ImGui::GetStyle();
            close_at = Screen{about.x + about.w - style.FramePadding.x - GImGui->FontSize / 2,
                              about.y + style.FramePadding.y + GImGui->FontSize / 2};
            cursor = close_at;
            if (frames == 3) {
              const auto img = probe.shot(contexts);
              if (img.pixels.empty()) return finish();
              const int left = int(about.x + style.WindowPadding.x);
              bool in_line = false;
              int line_left = 0;
              for (int y = int(about.y + GImGui->FontSize + 2 * style.FramePadding.y) + 2;
                   y < int(about.y + about.h) - 2; ++y) {
                int first = -1;
                for (int x = int(about.x) + 1; x < int(about.x + about.w) - 14 && first < 0; ++x) {
                  const auto p = pixel(img, x, y);
                  if (std::max({p[0], p[1], p[2]}) > 150) first = x;  // text and links
                }
                if (first >= 0) {
                  line_left = in_line ? std::min(line_left, first) : first;
                  in_line = true;
                } else if (in_line) {
                  about_line_indents.push_back(line_left - left);
                  in_line = false;
                }
              }
            }
            if (frames == 4) press = true;
            if (frames == 5) release = true;
            if (frames == 5) step = Step::AboutClosed, frames = 0;
            break;
          }
          case Step::AboutClosed:
            if (frames < 3) break;
            about_closed = !w.resource<ui::editor::header::ShowAbout>().value &&
                           !window_starting("About ").found;
            finished = true;
            return finish();
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(finished);

  // Sky above the horizon below the header bar; ground at the bottom.
  EXPECT_GT(header_bottom, 0);
  EXPECT_GE(sky_pixels * 10, sky_samples * 9) << sky_pixels << " of " << sky_samples;
  EXPECT_LE(ground_sky_pixels * 10, sky_samples) << ground_sky_pixels << " of " << sky_samples;

  // At rest the arrow shows; under the pointer it is highlighted: as wide, stronger in its
  // colour, and inside a lighter band. While dragged it is drawn as under the pointer, where the
  // agent now is.
  auto rgb = [](const Rgba& p) {
    return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
           ")";
  };
  EXPECT_GE(rest.width, 3);
  EXPECT_EQ(hovered_handle, 0);
  for (const Across& lit : {hover, dragged}) {
    EXPECT_GE(lit.width, rest.width);
    EXPECT_GT(lit.reddest[0] - lit.reddest[1], rest.reddest[0] - rest.reddest[1] + 20)
        << "rest " << rgb(rest.reddest) << ", highlighted " << rgb(lit.reddest);
  }
  EXPECT_GT(hover.beside, rest.beside + 8) << rest.beside << " beside the arrow at rest";
  EXPECT_NEAR(moved.x, 42.0f, 0.051f);
  // The agent's label stays clear of every handle.
  ASSERT_TRUE(label.found);
  EXPECT_TRUE(covered.empty()) << covered.size() << " handle points under the label, first "
                               << covered.front();

  // In Move the wheel zooms and a drag on empty space orbits, moving nothing else.
  EXPECT_LT(distance_after, distance_before);
  EXPECT_NE(gimbal_after, gimbal_before);
  EXPECT_EQ(after_orbit.x, moved.x);

  // The rows tell the two apart by robot id; the pointer was on the followed one's row.
  EXPECT_NE(row_ids[0], row_ids[1]);
  EXPECT_EQ(hovered_id, followed_row_id)
      << "the followed vehicle's row is not labelled \"Crazyflie (id N)\"";
  // Clicking the followed vehicle's row keeps it in view: the pivot on it, it on screen.
  EXPECT_TRUE(pivot_on_vehicle);
  ASSERT_TRUE(panel.found);
  EXPECT_GT(followed_at.x, 0);
  EXPECT_LT(followed_at.x, panel.x);
  EXPECT_GT(followed_at.y, header_bottom);
  EXPECT_LT(followed_at.y, float(probe.height) - 40);

  // The About window opens on screen below the header bar, and its close control shuts it.
  ASSERT_TRUE(about.found);
  EXPECT_GT(close_at.y, header_bottom);
  EXPECT_LT(close_at.x, float(probe.width));
  EXPECT_TRUE(about_closed);
  // Every line of its text, the wrapped lines of its last paragraph too, starts at the left.
  EXPECT_GE(about_line_indents.size(), 8u);
  for (std::size_t i = 0; i < about_line_indents.size(); ++i)
    EXPECT_LE(std::abs(about_line_indents[i]), 3) << "line " << i << " of the About window";
}

// "NvG" as the API names an entity.
Entity entity_of(const nlohmann::json& reply) {
  const std::string id = reply.value("data", std::string());
  const auto v = id.find('v');
  if (v == std::string::npos) return {};
  return {std::uint32_t(std::stoul(id.substr(0, v))), std::uint32_t(std::stoul(id.substr(v + 1)))};
}

Vec3 enu_of(const nlohmann::json& reply) {
  if (!reply.contains("data") || !reply["data"].is_object()) return {NAN, NAN, NAN};
  const auto& d = reply["data"];
  return {d.value("x", NAN), d.value("y", NAN), d.value("z", NAN)};
}

// A real drone and a house, made and read through the WebSocket API while the window runs: the
// drone follows its Move gizmo's arrow, dragged as a user drags it (the pointer moving across the
// screen while the view follows the drone), from the close view it starts in and from further
// out, and holds where it is left.
TEST(EditorWindow, DroneFollowsItsGizmo) {
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(
      std::filesystem::temp_directory_path() / ("editor_drone_" + std::to_string(getpid())), 1280,
      720));
  framework::App& app = run.build();
  vsr_test::ApiThread api;
  Pointer pointer;
  app.add_systems(framework::kFirst, pointer_system(pointer));

  // The view's distance (0: as the view starts) and how far the drag goes along the arrow, m.
  struct Case {
    const char* name;
    float distance;
    float drag;
  };
  const std::array<Case, 2> cases{Case{"close view", 0, 0.15f}, Case{"zoomed out", 6, 2}};
  struct Seen {
    Vec3 before{NAN, NAN, NAN}, after{NAN, NAN, NAN};
    int hovered = -2;
  };
  std::array<Seen, 2> seen{};
  std::size_t current = 0;
  enum class Step {
    Start,
    Spawned,
    Aim,
    Hover,
    Drag,
    Release,
    Held,
    OpenObjects,
    ClickHouse,
    Framed,
    Spawn,
    Switched,
    Done
  };
  Step step = Step::Start;
  int frames = 0, ticket = 0, steady = 0;
  bool finished = false;
  Entity drone{}, house{};
  int house_ticket = 0;
  std::string object;
  // After the house's row is clicked: what is selected, where the view stands.
  bool house_selected = false, drone_selected = true, house_on_screen = false;
  editor::Operation operation_after_click = editor::Operation::Transform;
  float eye_from_house = 0, house_radius = 0;
  // After a second drone is spawned: the selection against what the view follows.
  std::vector<Entity> selected_after_spawn;
  Entity followed_after_spawn{};
  bool following_after_spawn = false;
  Vec3 held{NAN, NAN, NAN};
  Screen from{}, to{};
  float last_y = 0;
  vsr_test::WindowProbe probe(std::chrono::seconds(60));
  app.add_systems(
      framework::kLast,
      framework::system("test::probe", [&](framework::Sys& sys) {
        auto* probed = probe.begin(sys);
        if (!probed) return;
        auto& contexts = *probed;
        auto& w = sys.world();
        auto finish = [&] {
          step = Step::Done;
          probe.finish(sys);
        };
        const int width = contexts.window->window->framebuffer_width();
        const int height = contexts.window->window->framebuffer_height();
        auto at = [&](Vec3 p) { return on_screen(w, p, width, height); };
        auto answer = [&] { return data_reply(api, ticket, finish); };
        ++frames;
        switch (step) {
          case Step::Start: {
            if (sys.resource<framework::State<AppState>>().current != AppState::Simulation)
              break;
            const auto* server = w.get_resource<websocket::WsServer>();
            if (!server || api.started()) break;
            const std::string local = server->server->local_address();
            api.start(std::uint16_t(std::stoi(local.substr(local.rfind(':') + 1))));
            house_ticket = api.post("map.spawn", {{"mesh", "s3/buildings/house.glb"},
                                                  {"position", {{"x", 8}, {"y", 0}, {"z", 0}}}});
            ticket = api.post("map.spawn_uav",
                              {{"robot_id", 1}, {"position", {{"x", 0}, {"y", 0}, {"z", 0.5}}}});
            api.post("session.run", {{"speed", 1}});
            step = Step::Spawned, frames = 0;
            break;
          }
          case Step::Spawned: {
            const auto r = answer();
            if (!r) break;
            if (drone.is_placeholder()) {
              drone = entity_of(*r);
              object = "object_" + r->value("data", std::string());
              frames = 0;
            }
            // Hovering steadily, followed and selected, as the user finds it; then Move.
            const float y = w.get<framework::Transform>(drone)->translation.y;
            steady = std::abs(y - last_y) < 2e-4f ? steady + 1 : 0;
            last_y = y;
            if (steady < 10 || frames <= 60) break;
            if (!w.has<editor::Selection>(drone))
              sys.commands().run_system_with(w.resource<editor::OneShotSystems>().set, drone);
            w.resource<framework::NextState<editor::Operation>>().set(editor::Operation::Transform);
            step = Step::Aim, frames = 0;
            break;
          }
          case Step::Aim: {
            if (frames == 1 && cases[current].distance > 0)
              orbit_of(w)->distance = cases[current].distance;  // as the wheel leaves it
            if (frames < 6) break;
            if (!w.has<gizmos::GizmoTarget>(drone)) {
              ADD_FAILURE() << "the drone has no gizmo in Move";
              return finish();
            }
            ticket = api.post(object + ".position");
            step = Step::Hover, frames = 0;
            break;
          }
          case Step::Hover: {
            const auto r = answer();
            if (!r) break;
            // The pointer on the X arrow's middle, and where the drag's length along it lies on
            // the screen as the view stands now.
            const Vec3 c = w.get<framework::Transform>(drone)->translation;
            const float len =
                gizmos::handle_length(w.resource<gizmos::GizmoOptions>(), eye_of(w), c, height);
            from = at({c.x + 0.5f * len, c.y, c.z});
            to = at({c.x + 0.5f * len + cases[current].drag, c.y, c.z});
            pointer.cursor = from;
            if (frames < 3) break;
            seen[current].before = enu_of(*r);
            seen[current].hovered = w.resource<gizmos::GizmoPointer>().hovered;
            pointer.press = true;
            step = Step::Drag, frames = 0;
            break;
          }
          case Step::Drag: {
            // Across the screen in eight steps; then the pointer rests before the release.
            const float f = float(std::min(frames, 8)) / 8;
            pointer.cursor = Screen{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
            if (frames == 12) pointer.release = true;
            if (frames == 15) {
              ticket = api.post(object + ".position");
              step = Step::Release, frames = 0;
            }
            break;
          }
          case Step::Release: {
            const auto r = answer();
            if (!r) break;
            seen[current].after = enu_of(*r);
            if (++current < cases.size()) {
              step = Step::Aim, frames = 0;
              break;
            }
            // Still in Move, as the user goes on to the Scene list.
            ticket = 0;
            step = Step::Held, frames = 0;
            break;
          }
          case Step::Held: {
            if (frames == 60) ticket = api.post(object + ".position");
            const auto r = ticket ? answer() : std::nullopt;
            if (!r) break;
            held = enu_of(*r);
            const auto h = api.reply(house_ticket);
            if (!h || !h->contains("data")) {
              ADD_FAILURE() << "the house was not placed";
              return finish();
            }
            house = entity_of(*h);
            step = Step::OpenObjects, frames = 0;
            break;
          }
          case Step::OpenObjects: {
            // Scene > Objects, below the closed Vehicles header.
            ImGuiWindow* browser = child_window("browser");
            if (!browser) {
              ADD_FAILURE() << "no browser in the right panel";
              return finish();
            }
            const ImVec2 start = browser->DC.CursorStartPos;
            const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
            pointer.cursor = Screen{start.x + 30, start.y + row + ImGui::GetFrameHeight() / 2};
            if (frames == 3) pointer.press = true;
            if (frames == 4) pointer.release = true;
            if (frames < 8) break;
            // The house's row under it.
            pointer.cursor =
                Screen{start.x + 10, start.y + 2 * row + GImGui->FontSize / 2};
            step = Step::ClickHouse, frames = 0;
            break;
          }
          case Step::ClickHouse:
            if (frames == 3) pointer.press = true;
            if (frames == 4) pointer.release = true;
            if (frames == 30) step = Step::Framed, frames = 0;
            break;
          case Step::Framed: {
            house_selected = w.has<editor::Selection>(house);
            drone_selected = w.has<editor::Selection>(drone);
            operation_after_click = w.resource<framework::State<editor::Operation>>().current;
            // The view outside the sphere around the house, the house's middle in the view.
            const auto sphere = ui::editor::right_panel::shown_sphere(w, house);
            if (!sphere) {
              ADD_FAILURE() << "the house shows nothing";
              return finish();
            }
            const Vec3 middle = sphere->first;
            house_radius = sphere->second;
            eye_from_house = (eye_of(w) - middle).length();
            const Rect panel = vsr_test::window_rect("right_panel");
            const auto m = at(middle);
            house_on_screen = panel.found && m.x > 0 && m.x < panel.x && m.y > 60 &&
                              m.y < float(height) - 60;
            ticket = api.post("map.spawn_uav", {{"robot_id", 2},
                                                {"position", {{"x", 0}, {"y", 3}, {"z", 0.5}}}});
            step = Step::Spawn, frames = 0;
            break;
          }
          case Step::Spawn:
            if (!answer()) break;
            step = Step::Switched, frames = 0;
            break;
          case Step::Switched:
            if (frames < 30) break;
            framework::Query<const editor::Selection>(w, 0, 0).each(
                [&](Entity e, const editor::Selection&) { selected_after_spawn.push_back(e); });
            framework::Query<const camera::ActiveVehicle>(w, 0, 0).each(
                [&](Entity e, const camera::ActiveVehicle&) { followed_after_spawn = e; });
            following_after_spawn = w.resource<camera::CameraFollowState>().following;
            finished = true;
            return finish();
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(finished);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Seen& s = seen[i];
    EXPECT_EQ(s.hovered, 0);
    // The scene's +x is the API's south: the drag along the arrow is that much less north.
    const float tolerance = 0.1f * cases[i].drag;
    EXPECT_NEAR(s.after.y, s.before.y - cases[i].drag, tolerance)
        << "before " << s.before.y << ", after " << s.after.y;
    EXPECT_NEAR(s.after.x, s.before.x, tolerance);
  }
  // Left there, it holds there rather than flying back.
  EXPECT_NEAR(held.y, seen.back().after.y, 0.15f);
  EXPECT_NEAR(held.x, seen.back().after.x, 0.15f);

  // Scene > Objects, clicked in Move: the clicked house is what is selected (and so what the
  // inspector shows), Move is left, and the house is seen from outside its box, in the view.
  EXPECT_TRUE(house_selected);
  EXPECT_EQ(operation_after_click, editor::Operation::Select);
  EXPECT_FALSE(drone_selected);
  EXPECT_GT(house_radius, 1.0f);
  EXPECT_GT(eye_from_house, house_radius) << "the view is inside the house";
  EXPECT_TRUE(house_on_screen);
  // A drone spawned then takes the view, and the selection with it: the list highlights what the
  // view follows.
  EXPECT_TRUE(following_after_spawn);
  EXPECT_NE(followed_after_spawn, drone);
  EXPECT_EQ(selected_after_spawn, std::vector<Entity>{followed_after_spawn});
}

// Goal flags as the window shows them, in a view aimed at them apart from any vehicle: an active
// goal's flag red, an inactive one's green, and the active one green once a drone reaches it.
TEST(EditorWindow, GoalFlagsShowWhetherTheyAreActive) {
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(
      std::filesystem::temp_directory_path() / ("editor_goals_" + std::to_string(getpid())), 800,
      600));
  framework::App& app = run.build();
  vsr_test::ApiThread api;
  // The goals' east-north-up positions: the active one first.
  // Off the ground grid's axis lines, which are red and green too.
  const std::array<Vec3, 2> goals{Vec3{4, 2, 0}, Vec3{4, 5, 0}};
  auto scene_of = [](Vec3 enu) { return Vec3{-enu.y, enu.z, -enu.x}; };
  enum class Step { Start, Spawned, Aim, Before, Reach, After, Away, Done };
  Step step = Step::Start;
  int frames = 0, ticket = 0;
  bool finished = false;
  std::string drone;
  // Red and green pixels around each flag, before and after the drone reaches the active one.
  struct Count {
    int red = 0, green = 0;
  };
  std::array<Count, 2> before{}, after{};
  vsr_test::WindowProbe probe(std::chrono::seconds(60));
  app.add_systems(
      framework::kLast,
      framework::system("test::probe", [&](framework::Sys& sys) {
        auto* probed = probe.begin(sys);
        if (!probed) return;
        auto& contexts = *probed;
        auto& w = sys.world();
        auto finish = [&] {
          step = Step::Done;
          probe.finish(sys);
        };
        const int width = contexts.window->window->framebuffer_width();
        const int height = contexts.window->window->framebuffer_height();
        auto answer = [&] { return data_reply(api, ticket, finish); };
        // The flag's colours in the region of its cloth, beside the top of its pole (the
        // pole's screen length below it sets the region's size).
        auto count = [&](const render::Image& img, Vec3 enu) {
          Count c;
          const auto low = on_screen(w, scene_of(enu + Vec3{0, 0, 1.2f}), width, height);
          const auto top = on_screen(w, scene_of(enu + Vec3{0, 0, 2.2f}), width, height);
          const int span = int(std::abs(low.y - top.y));
          for (int y = int(top.y) - 8; y <= int(top.y) + span / 2; ++y)
            for (int x = int(top.x) + 3; x <= int(top.x) + span; ++x) {
              if (x < 0 || y < 0 || x >= width || y >= height) continue;
              const auto p = pixel(img, x, y);
              c.red += p[0] > p[1] + 60 && p[0] > p[2] + 60;
              c.green += p[1] > p[0] + 40 && p[1] > p[2] + 60;
            }
          return c;
        };
        ++frames;
        switch (step) {
          case Step::Start: {
            if (sys.resource<framework::State<AppState>>().current != AppState::Simulation)
              break;
            const auto* server = w.get_resource<websocket::WsServer>();
            if (!server || api.started()) break;
            const std::string local = server->server->local_address();
            api.start(std::uint16_t(std::stoi(local.substr(local.rfind(':') + 1))));
            // The drone waits away from the goals, clear of the view.
            ticket = api.post("map.spawn_uav",
                              {{"robot_id", 1}, {"position", {{"x", -8}, {"y", 0}, {"z", 0.5}}}});
            for (std::size_t i = 0; i < goals.size(); ++i)
              api.post("map.spawn_goal",
                       {{"position", {{"x", goals[i].x}, {"y", goals[i].y}, {"z", goals[i].z}}},
                        {"active", i == 0}});
            api.post("session.run", {{"speed", 1}});
            step = Step::Spawned, frames = 0;
            break;
          }
          case Step::Spawned: {
            const auto r = answer();
            if (!r) break;
            drone = "object_" + r->value("data", std::string());
            step = Step::Aim, frames = 0;
            break;
          }
          case Step::Aim:
            // Once the drone has taken the view, the view leaves it for the goals, from 12 m.
            if (frames < 10) break;
            sys.resource<camera::CameraFollowState>().following = false;
            if (auto* o = orbit_of(w)) {
              o->target = framework::Transform{};
              o->target.translation = scene_of({4, 3.5f, 0.5f});
              o->pan_offset = {};
              o->distance = 12;
              o->gimbal_x = 0;
              o->gimbal_y = 0.2f;
            }
            step = Step::Before, frames = 0;
            break;
          case Step::Before: {
            if (frames < 40) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            for (std::size_t i = 0; i < goals.size(); ++i) before[i] = count(img, goals[i]);
            ticket = api.post(drone + ".set_position",
                              {{"x", goals[0].x}, {"y", goals[0].y}, {"z", 1}});
            step = Step::Reach, frames = 0;
            break;
          }
          case Step::Reach:
            if (!answer()) break;
            step = Step::After, frames = 0;
            break;
          case Step::After: {
            if (frames % 10 != 0) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            // Reached once its flag shows green; then the drone leaves, so that its own paint is
            // not counted.
            if (count(img, goals[0]).green < 30 && frames < 120) break;
            ticket = api.post(drone + ".set_position", {{"x", -8}, {"y", 0}, {"z", 1}});
            step = Step::Away, frames = 0;
            break;
          }
          case Step::Away: {
            if (!answer() || frames < 10) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            for (std::size_t i = 0; i < goals.size(); ++i) after[i] = count(img, goals[i]);
            finished = true;
            return finish();
          }
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(finished);
  auto text = [](const char* what, const Count& c) {
    return std::string(what) + ": " + std::to_string(c.red) + " red, " + std::to_string(c.green) +
           " green";
  };
  EXPECT_GT(before[0].red, 30) << text("active", before[0]);
  EXPECT_LT(before[0].green, 5) << text("active", before[0]);
  EXPECT_GT(before[1].green, 30) << text("inactive", before[1]);
  EXPECT_LT(before[1].red, 5) << text("inactive", before[1]);
  EXPECT_GT(after[0].green, 30) << text("reached", after[0]);
  EXPECT_LT(after[0].red, 5) << text("reached", after[0]);
  EXPECT_GT(after[1].green, 30) << text("inactive", after[1]);
}

}  // namespace
