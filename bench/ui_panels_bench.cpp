// The right panel with 10,000 map objects in the scene: one interface frame, and the sorting and
// grouping of the browser's list alone.
#include <benchmark/benchmark.h>

#include "framework/framework.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/ui/editor/right_panel.hpp"
#include "platform/render/ui.hpp"
#include "world/worldmap/osm_data.hpp"

namespace {

namespace rp = vastrel_sim::ui::editor::right_panel;

constexpr int kObjects = 10'000;

void populate(framework::World& w) {
  for (int i = 0; i < kObjects; ++i) {
    const auto kind = static_cast<worldmap::OsmKind>(i % worldmap::kOsmKindCount);
    worldmap::OsmData data{"object " + std::to_string(i % 97), kind,
                           worldmap::OsmWay{static_cast<std::uint64_t>(kObjects - i)}};
    const framework::Entity e =
        w.spawn_with(editor::Editable{}, std::move(data), framework::Transform::from_xyz(i, 0, 0));
    if (i % 500 == 0) w.insert(e, editor::Selection{});
  }
}

void BM_RightPanelFrame(benchmark::State& state) {
  framework::World w;
  auto ctx = render::UiContext::create_headless({}, 1280, 720);
  if (!ctx) {
    state.SkipWithError(ctx.error().c_str());
    return;
  }
  w.insert_resource(vastrel_sim::ui::UiContexts{std::move(*ctx), nullptr});
  w.insert_resource(rp::Tab::Scene);
  populate(w);
  framework::SystemState system{"right_panel"};
  framework::Input input;
  auto& contexts = w.resource<vastrel_sim::ui::UiContexts>();
  for (auto _ : state) {
    contexts.primary->begin_frame(input);
    contexts.in_frame = true;
    framework::run_system_body(w, system, [](framework::Sys& s) { rp::ui(s); });
    contexts.in_frame = false;
    contexts.primary->end_frame();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_RightPanelFrame)->Unit(benchmark::kMillisecond);

void BM_GroupMapObjects(benchmark::State& state) {
  std::vector<rp::BrowserEntry> entries;
  for (int i = 0; i < kObjects; ++i) {
    const auto kind = static_cast<worldmap::OsmKind>(i % worldmap::kOsmKindCount);
    entries.push_back({rp::map_object_label({"object " + std::to_string(i % 97), kind, {}}),
                       static_cast<std::uint64_t>(kObjects - i),
                       {},
                       framework::Entity{static_cast<std::uint32_t>(i), 1},
                       false});
  }
  for (auto _ : state) benchmark::DoNotOptimize(rp::group_map_objects(entries));
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_GroupMapObjects)->Unit(benchmark::kMillisecond);

}  // namespace
