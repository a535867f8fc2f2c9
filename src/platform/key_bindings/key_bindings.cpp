#include "platform/key_bindings/key_bindings.hpp"

namespace vastrel_sim::key_bindings {

framework::Plugin key_bindings_plugin() {
  // A table inserted before the plug-in is built stays as it was.
  return {"KeyBindingsPlugin", [](framework::App& app) {
            app.world().init_resource<KeyBindings>();
            framework::register_reflected<KeyBindings>(app.world(), true);
          }};
}

}  // namespace vastrel_sim::key_bindings

namespace vastrel_sim::key_bindings {

std::vector<time::PhysicsTimeChange> time_key_requests(const framework::Input& input,
                                                       const KeyBindings& keys,
                                                       const time::PhysicsTimeMode& mode) {
  using time::PhysicsTimeChange;
  using Kind = time::PhysicsTimeMode::Kind;
  std::vector<PhysicsTimeChange> out;
  if (pressed(input, keys.time_pause))
    out.push_back(mode.kind != Kind::Paused ? PhysicsTimeChange::pause()
                                            : PhysicsTimeChange::resume());
  if (pressed(input, keys.time_step)) out.push_back(PhysicsTimeChange::step());
  const bool faster = pressed(input, keys.time_faster);
  const bool slower = pressed(input, keys.time_slower);
  if (faster || slower) {
    out.push_back(PhysicsTimeChange::resume());
    if (mode.kind == Kind::Running) {
      float speed = mode.speed;
      if (faster && speed < 50.0f) speed *= 2.0f;
      if (slower && speed > 0.2f) speed /= 2.0f;
      out.push_back(PhysicsTimeChange::run(speed));
    }
  }
  return out;
}

}  // namespace vastrel_sim::key_bindings
