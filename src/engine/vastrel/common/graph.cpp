#include "engine/vastrel/common/graph.hpp"

namespace vastrel {

framework::Plugin vastrel_plugin_stub() {
  return {"VastrelPluginStub",
          [](framework::App& app) { app.world().insert_resource(VastrelReady{}); }};
}

}  // namespace vastrel
