#include "view/window_view.hpp"

#include "camera/follow_camera.hpp"
#include "camera/pan_camera.hpp"
#include "common/demo_utils.hpp"
#include "debug_grid/debug_grid.hpp"
#include "framework/log.hpp"
#include "gizmos/gizmos.hpp"
#include "render/renderer.hpp"
#include "render/window.hpp"
#include "worldgen/citygen/mod.hpp"

namespace view {

namespace {

// Owns the window for the runner; drops the renderer while the window's context still lives.
class ViewHost final : public framework::WindowHost {
 public:
  ViewHost(std::unique_ptr<render::Window> window, std::shared_ptr<WindowSlot> slot)
      : window_(std::move(window)), slot_(std::move(slot)) {
    slot_->window = window_.get();
  }
  ~ViewHost() override {
    for (auto& f : slot_->before_close) f();
    slot_->renderer.reset();
    slot_->window = nullptr;
  }
  bool poll_events(framework::Input& input) override { return window_->poll_events(input); }
  void present() override { window_->present(); }
  int framebuffer_width() const override { return window_->framebuffer_width(); }
  int framebuffer_height() const override { return window_->framebuffer_height(); }
  void set_mode(framework::WindowMode mode) override { window_->set_mode(mode); }

 private:
  std::unique_ptr<render::Window> window_;
  std::shared_ptr<WindowSlot> slot_;
};

render::Color srgb(const common::Color& c) { return render::Color::srgb(c.r, c.g, c.b, c.a); }

void draw(framework::Sys& sys, WindowSlot& slot) {
  if (!slot.window || slot.failed) return;
  if (!slot.renderer) {
    auto renderer = render::Renderer::create(*slot.window);
    if (!renderer) {
      slot.failed = true;
      framework::logger("vastrel_sim::view")->error("cannot draw the window: {}", renderer.error());
      return;
    }
    slot.renderer = std::move(*renderer);
  }
  render::Scene scene;
  if (const auto* clear = sys.get_resource<common::ClearColor>())
    scene.clear_color = srgb(clear->color);
  if (const auto* ambient = sys.get_resource<common::AmbientLight>())
    scene.ambient = {render::Color::linear(ambient->color.r, ambient->color.g, ambient->color.b),
                     ambient->brightness};
  sys.query<const debug_grid::InfiniteGridSettings>().each(
      [&](framework::Entity, const debug_grid::InfiniteGridSettings& g) {
        render::InfiniteGrid grid;
        grid.fade_distance = g.fadeout_distance;
        grid.x_axis_color = srgb(g.x_axis_color);
        grid.z_axis_color = srgb(g.z_axis_color);
        scene.grids.push_back(grid);
      });
  if (const auto* g = sys.get_resource<gizmos::Gizmos>())
    scene.lines.insert(scene.lines.end(), g->lines.begin(), g->lines.end());
  render::Camera camera;
  camera.transform = render::Mat4::looking_at({-20, 15, 20}, {0, 0, 0}, {0, 1, 0});
  // The follow camera once it is active; the fixed view until then.
  sys.query<const camera::FollowCamera, const render::Camera, const framework::Transform>().each(
      [&](framework::Entity, const camera::FollowCamera&, const render::Camera& follow,
          const framework::Transform& t) {
        if (!follow.active) return;
        camera = follow;
        camera.transform =
            render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                              {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, {1, 1, 1});
      });
  sys.query<const camera::SunLight, const render::DirectionalLight, const framework::Transform>()
      .each([&](framework::Entity, const camera::SunLight&, const render::DirectionalLight& light,
                const framework::Transform& t) {
        scene.sun = light;
        const auto d = t.rotation.rotate({0, 0, -1});
        scene.sun->direction = {d.x, d.y, d.z};
      });
  const int w = slot.window->framebuffer_width(), h = slot.window->framebuffer_height();
  if (w <= 0 || h <= 0) return;  // minimised
  // The pan camera's cursor anchor needs the window's size.
  sys.world().insert_resource(camera::pan_camera::PanViewport{float(w), float(h)});
  // The city generator's top-down camera and its gizmo lines, while it is shown.
  sys.query<const worldgen::citygen::UiCamera, const camera::pan_camera::OrthographicProjection,
            const framework::Transform>()
      .each([&](framework::Entity, const worldgen::citygen::UiCamera&,
                const camera::pan_camera::OrthographicProjection& p,
                const framework::Transform& t) {
        camera = render::Camera{};
        camera.projection = render::Orthographic{float(h) * p.scale, -1000.0f, 1000.0f};
        camera.transform = render::Mat4::translation({t.translation.x, t.translation.y, 0});
      });
  if (const auto* gizmos = sys.get_resource<worldgen::citygen::CityGizmos>()) {
    for (const auto& l : gizmos->lines)
      scene.lines.push_back({{l.start.x, l.start.y, 0},
                             {l.end.x, l.end.y, 0},
                             render::Color::srgb(l.color.r, l.color.g, l.color.b, l.color.a)});
  }
  if (auto r = slot.renderer->render(scene, camera, w, h); !r)
    framework::logger("vastrel_sim::view")->warn("window frame not drawn: {}", r.error());
}

}  // namespace

WindowSlot::WindowSlot() = default;
WindowSlot::~WindowSlot() = default;

framework::WindowFactory window_factory(std::shared_ptr<WindowSlot> slot) {
  return [slot](const framework::WindowConfig& config)
             -> std::expected<std::unique_ptr<framework::WindowHost>, std::string> {
    auto window = render::open_window(config);
    if (!window) return std::unexpected(window.error());
    return std::make_unique<ViewHost>(std::move(*window), slot);
  };
}

framework::Plugin window_view_plugin(std::shared_ptr<WindowSlot> slot) {
  return {"WindowViewPlugin", [slot](framework::App& app) {
            app.add_systems(framework::kLast,
                            framework::system("view::draw_window",
                                              [slot](framework::Sys& sys) { draw(sys, *slot); }));
          }};
}

}  // namespace view
