// Picking over 10,000 meshes: one cursor ray through a 100 x 100 field of boxes, as a click in
// the editor's 3-D view does, and the whole click path through the picking system.

#include <benchmark/benchmark.h>

#include <cmath>

#include "framework/framework.hpp"
#include "interface/editor/editor.hpp"
#include "platform/picking/mesh_picking.hpp"
#include "platform/render/scene.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/follow_camera.hpp"

namespace {

using framework::Transform;

struct Field {
  framework::App app;
  explicit Field(int side) {
    app.add_plugin(
        framework::default_plugins({.primary_window = framework::WindowConfig{"b", 1280, 720},
                                    .exit_when_windows_closed = false}));
    app.add_plugin(picking::mesh_picking_plugin());
    app.add_plugin(editor::editor_plugin());
    auto& w = app.world();
    auto box = std::make_shared<render::MeshData>(render::make_box({0.4f, 0.4f, 0.4f}));
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j) {
        const auto e = w.spawn_with(
            Transform::from_xyz(float(i - side / 2), 0, float(j - side / 2)), utils::Mesh3d{box});
        w.insert(e, editor::Editable{});
      }
    // Looking down at the field from high above at an angle.
    w.spawn_with(
        camera::FollowCamera{}, render::Camera{},
        Transform{{0, 80, 80}, framework::Quat::from_axis_angle({1, 0, 0}, -0.785f), {1, 1, 1}});
    w.resource<framework::Input>().cursor_x = 640;
    w.resource<framework::Input>().cursor_y = 360;
    app.update();
    app.update();
  }
};

void BM_PickEntity10k(benchmark::State& state) {
  Field f(100);
  auto& w = f.app.world();
  const auto ray = picking::cursor_ray(w);
  if (!ray) {
    state.SkipWithError("no cursor ray");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(picking::pick_entity(w, *ray));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PickEntity10k)->Unit(benchmark::kMillisecond);

// A full click: press in one frame, release in the next, selection applied.
void BM_ClickFrame10k(benchmark::State& state) {
  Field f(100);
  auto& w = f.app.world();
  for (auto _ : state) {
    auto& in = w.resource<framework::Input>();
    in.begin_frame();
    in.button_down[0] = in.button_pressed[0] = true;
    f.app.update();
    in.begin_frame();
    in.button_down[0] = false;
    in.button_released[0] = true;
    f.app.update();
  }
}
BENCHMARK(BM_ClickFrame10k)->Unit(benchmark::kMillisecond);

}  // namespace
