#include "platform/common/demo_utils.hpp"

#include "platform/key_bindings/key_bindings.hpp"
#include "platform/physics/physics.hpp"

namespace common {

using vastrel_sim::key_bindings::KeyBindings;
using vastrel_sim::key_bindings::pressed;
namespace keys = vastrel_sim::key_bindings::keys;

void toggle_fullscreen(framework::Sys& sys) {
  const auto& input = sys.resource<framework::Input>();
  const bool alt = input.key_down[keys::kAltLeft] || input.key_down[keys::kAltRight];
  if (!alt || !pressed(input, keys::kEnter)) return;
  auto* window = sys.get_resource<framework::WindowConfig>();
  if (!window) return;
  window->mode = window->mode == framework::WindowMode::BorderlessFullscreen
                     ? framework::WindowMode::Windowed
                     : framework::WindowMode::BorderlessFullscreen;
}

framework::Plugin debug_render_plugin() {
  return {"DebugRenderPlugin", [](framework::App& app) {
            app.add_systems(
                framework::kUpdate, framework::system("debug_render_toggle", [](framework::Sys& s) {
                  const auto& bindings = s.resource<KeyBindings>();
                  if (!pressed(s.resource<framework::Input>(), bindings.toggle_physics_debug))
                    return;
                  auto& ctx = s.resource<physics::DebugRenderContext>();
                  ctx.enabled = !ctx.enabled;
                }));
          }};
}

framework::Plugin demo_utils() {
  return {"DemoUtils", [](framework::App& app) {
            app.add_plugin(debug_render_plugin());
            auto& w = app.world();
            w.insert_resource(ClearColor{{0, 0, 0, 1}});
            w.insert_resource(AmbientLight{{1, 1, 1, 1}, 300.0f});
            w.insert_resource(DirectionalLightShadowMap{4096});
            app.add_plugin(framework::frame_time_diagnostics_plugin());
            // The key bindings must be there already (their plug-in comes first).
            const int inspector_key = w.resource<KeyBindings>().toggle_inspector;
            w.insert_resource(WorldInspector{false});
            app.add_systems(
                framework::kUpdate,
                framework::system("toggle_inspector", [inspector_key](framework::Sys& s) {
                  if (pressed(s.resource<framework::Input>(), inspector_key))
                    s.resource<WorldInspector>().visible = !s.resource<WorldInspector>().visible;
                }));
            app.add_systems(framework::kUpdate,
                            framework::system("toggle_fullscreen", toggle_fullscreen));
          }};
}

}  // namespace common
