#include "key_bindings/key_bindings.hpp"

namespace vastrel_sim::key_bindings {

framework::Plugin key_bindings_plugin() {
  // A table inserted before the plug-in is built stays as it was.
  return {"KeyBindingsPlugin", [](framework::App& app) { app.world().init_resource<KeyBindings>(); }};
}

}  // namespace vastrel_sim::key_bindings
