// Frame time of the windowed simulator's interface (the editor's drawing chain, key help and the
// notifications) on a context without a window, with 10,000 editable objects in the world.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "engine/vastrel/common/graph.hpp"
#include "framework/framework.hpp"
#include "interface/ui/common/keys.hpp"
#include "interface/ui/editor/editor_panels.hpp"
#include "interface/ui/ui_plugin.hpp"
#include "platform/error/error.hpp"
#include "platform/key_bindings/key_bindings.hpp"
#include "platform/objects/editable.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

namespace {

using namespace vastrel_sim;

void BM_InterfaceFrame(benchmark::State& state) {
  framework::App app;
  auto& w = app.world();
  auto ctx = render::UiContext::create_headless({}, 1280, 720);
  if (!ctx) {
    state.SkipWithError(ctx.error().c_str());
    return;
  }
  w.insert_resource(ui::UiContexts{std::move(*ctx), nullptr});
  app.add_plugin(framework::default_plugins({std::nullopt, false}));
  app.add_plugin(key_bindings::key_bindings_plugin());
  app.add_plugin(error::error_reporter_plugin());
  app.add_plugin(time::time_plugin(std::chrono::nanoseconds(15'625'000)));
  app.init_schedule(time::kPhysicsSchedule);
  app.init_state(AppState::Simulation);
  app.init_state(MapState::Loaded);
  w.insert_resource(vastrel::graph::ExecGraphPath{});
  app.add_plugin(ui::user_interface_plugin(nullptr));
  const auto objects = state.range(0);
  for (std::int64_t i = 0; i < objects; ++i)
    w.spawn_with(framework::Name{"object " + std::to_string(i)}, framework::Transform{},
                 editor::Editable{});
  w.resource<ui::keys::UiKeys>().enabled = true;
  for (int i = 0; i < 5; ++i) w.resource<ui::editor::Toasts>().info("note " + std::to_string(i));
  app.update();
  for (auto _ : state) app.update();
  state.counters["objects"] = double(objects);
}
BENCHMARK(BM_InterfaceFrame)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
