#include "interface/view/window_view.hpp"

#include "framework/log.hpp"
#include "interface/citygen/citygen.hpp"
#include "platform/gizmos/gizmos.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/window.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/pan_camera.hpp"
#include "vehicles/camera/sensor_render.hpp"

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
    slot_->uploads.reset();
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

void draw(framework::Sys& sys, WindowSlot& slot) {
  if (!slot.window && slot.published) {
    // The window and its renderer are gone: camera spawns must not reach them.
    sys.world().remove_resource<camera::SensorRenderer>();
    slot.published = false;
  }
  if (!slot.window || slot.failed) return;
  if (!slot.renderer) {
    auto renderer = render::Renderer::create(*slot.window);
    if (!renderer) {
      slot.failed = true;
      framework::logger("vastrel_sim::view")->error("cannot draw the window: {}", renderer.error());
      return;
    }
    slot.renderer = std::move(*renderer);
    slot.uploads = std::make_unique<WorldUploads>();
    // Camera sensors draw with the window's renderer (one context, one thread).
    sys.world().insert_resource(camera::SensorRenderer{slot.renderer.get()});
    slot.published = true;
  }
  render::Scene scene = extract_scene(sys.world(), *slot.renderer, *slot.uploads);
  if (const auto* g = sys.get_resource<gizmos::Gizmos>())
    scene.lines.insert(scene.lines.end(), g->lines.begin(), g->lines.end());
  render::Camera camera;
  camera.transform = render::Mat4::looking_at({-20, 15, 20}, {0, 0, 0}, {0, 1, 0});
  // The follow camera once it is active; the fixed view until then.
  sys.query<const camera::FollowCamera, const render::Camera, const framework::Transform>().each(
      [&](framework::Entity e, const camera::FollowCamera&, const render::Camera& follow,
          const framework::Transform& t) {
        if (!follow.active) return;
        camera = follow;
        camera.sky = sys.world().has<render::SkyCamera>(e);
        camera.transform =
            render::Mat4::trs({t.translation.x, t.translation.y, t.translation.z},
                              {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, {1, 1, 1});
      });
  const int w = slot.window->framebuffer_width(), h = slot.window->framebuffer_height();
  if (w > 0 && h > 0) {  // not minimised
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
  if (camera::sensor_cameras_active(sys.world()))
    camera::render_sensor_cameras(sys.world(), *slot.renderer, scene);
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
                            framework::system("view::draw_window", [slot](framework::Sys& sys) {
                              draw(sys, *slot);
                            }).after_label("camera::update_sensor_poses"));
          }};
}

}  // namespace view
